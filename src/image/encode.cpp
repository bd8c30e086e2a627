// JPEG and PNG encoding of the images the program writes. JPEG through
// TurboJPEG (baseline, the library's standard quality scaling of the
// Annex K tables), PNG through our own striped writer over libdeflate.
#include <libdeflate.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <thread>

#include "image/image.hpp"

namespace quibbet::image {
namespace {

void check_layout(std::size_t byte_count, std::size_t width, std::size_t height, std::size_t channels) {
    if (width == 0 || height == 0) throw ImageError("cannot encode an empty image");
    const unsigned __int128 expected = static_cast<unsigned __int128>(width) * height * channels;
    if (expected != byte_count) {
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) + " pixels holds " +
                         std::to_string(byte_count) + " bytes instead of " + std::to_string(width * height * channels));
    }
}

// ---- JPEG ----

struct TjDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct TjBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

// ---- PNG ----
//
// The PNG writer is our own: the pixels are cut into stripes of rows, each
// stripe filtered and compressed on its own (several at once on the
// machine's cores) and the pieces joined into the one zlib stream the IDAT
// chunks carry. Every row uses the Up filter, which costs one subtraction a
// byte and suits both scans and line art; DEFLATE runs at libdeflate's
// fastest level.

constexpr int deflate_level = 1;
// Raw bytes of a stripe before filtering; enough for DEFLATE to find its
// matches, small enough to spread a page over the cores.
constexpr std::size_t stripe_bytes = 128 * 1024;
constexpr unsigned max_encode_threads = 8;

struct CompressorDeleter {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// One stripe's raw DEFLATE data, ready to be followed by the next stripe's,
// and the Adler-32 of its filtered bytes.
struct DeflatedStripe {
    std::vector<std::uint8_t> data;
    std::uint32_t adler = 1;
    std::size_t filtered_size = 0;
};

// Adler-32 of A followed by B from the two checksums and B's length.
std::uint32_t adler32_combine(std::uint32_t a, std::uint32_t b, std::size_t b_length) {
    constexpr std::uint32_t base = 65521;
    const std::uint32_t rem = static_cast<std::uint32_t>(b_length % base);
    std::uint32_t sum1 = a & 0xffff;
    std::uint32_t sum2 = static_cast<std::uint32_t>((static_cast<std::uint64_t>(rem) * sum1) % base);
    sum1 += (b & 0xffff) + base - 1;
    sum2 += (a >> 16) + (b >> 16) + base - rem;
    if (sum1 >= base) sum1 -= base;
    if (sum1 >= base) sum1 -= base;
    if (sum2 >= 2 * base) sum2 -= 2 * base;
    if (sum2 >= base) sum2 -= base;
    return sum1 | (sum2 << 16);
}

// Turns a complete raw DEFLATE stream into one that continues: its last
// block loses the final-block flag and an empty stored block brings the
// stream to a byte boundary (what a zlib sync flush writes). zlib's
// inflate, stopping at each block boundary, gives the bit positions of the
// last block's header and of its end. `scratch` takes the inflated bytes.
void make_continuable(std::vector<std::uint8_t>& deflated, std::vector<std::uint8_t>& scratch) {
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) throw ImageError("couldn't start checking compressed PNG data");
    stream.next_in = deflated.data();
    stream.avail_in = static_cast<uInt>(deflated.size());
    stream.next_out = scratch.data();
    stream.avail_out = static_cast<uInt>(scratch.size());
    std::size_t header_bit = 0;
    std::size_t end_bit = 0;
    for (;;) {
        const int result = inflate(&stream, Z_BLOCK);
        const bool at_boundary = (stream.data_type & 128) != 0;
        if (result != Z_OK || !at_boundary) {
            inflateEnd(&stream);
            throw ImageError("compressed PNG data did not check");
        }
        const std::size_t bit =
            static_cast<std::size_t>(stream.next_in - deflated.data()) * 8 - (stream.data_type & 7);
        if (stream.data_type & 64) {  // the last block ended here
            end_bit = bit;
            break;
        }
        header_bit = bit;
    }
    inflateEnd(&stream);

    deflated[header_bit / 8] &= static_cast<std::uint8_t>(~(1u << (header_bit % 8)));
    // The empty stored block's three header bits are zero, as is the padding
    // after the last block: with three bits of padding left they are already
    // there, else one more zero byte holds them. Then LEN 0 and NLEN 0xFFFF.
    const std::size_t padding = (8 - end_bit % 8) % 8;
    deflated.resize((end_bit + 7) / 8);
    if (padding < 3) deflated.push_back(0);
    for (std::uint8_t byte : {0x00, 0x00, 0xFF, 0xFF}) deflated.push_back(byte);
}

// Each row of [first, first + count) as its filter byte and the row with
// the Up filter (the row above counts as zeros for the first row).
void filter_rows(const std::uint8_t* pixels, std::size_t row_bytes, std::size_t stride, std::size_t first,
                 std::size_t count, std::uint8_t* out) {
    for (std::size_t y = first; y < first + count; ++y) {
        const std::uint8_t* row = pixels + y * stride;
        *out++ = y == 0 ? 0 : 2;
        if (y == 0) {
            std::memcpy(out, row, row_bytes);
        } else {
            const std::uint8_t* above = row - stride;
            for (std::size_t i = 0; i < row_bytes; ++i) out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        }
        out += row_bytes;
    }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Appends one chunk: length, type, data (the concatenation of `parts`), CRC.
void put_chunk(std::vector<std::uint8_t>& out, const char (&type)[5],
               std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::size_t length = 0;
    for (auto part : parts) length += part.size();
    put_u32(out, static_cast<std::uint32_t>(length));
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    for (auto part : parts) out.insert(out.end(), part.begin(), part.end());
    put_u32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// Rows of `width` pixels of `channels` bytes, `stride` bytes apart.
std::vector<std::uint8_t> encode_png_rows(const std::uint8_t* pixels, std::size_t width, std::size_t height,
                                          std::size_t stride, std::size_t channels, std::uint8_t color_type) {
    if (width > 0x7FFFFFFF || height > 0x7FFFFFFF)
        throw ImageError("image of " + std::to_string(width) + " x " + std::to_string(height) +
                         " pixels is too large for PNG");

    const std::size_t row_bytes = width * channels;
    const std::size_t rows_per_stripe = std::max<std::size_t>(1, stripe_bytes / (row_bytes + 1));
    const std::size_t stripe_count = (height + rows_per_stripe - 1) / rows_per_stripe;
    std::vector<DeflatedStripe> stripes(stripe_count);
    std::atomic<std::size_t> next_stripe{0};
    std::mutex failure_mutex;
    std::string failure;

    auto work = [&] {
        try {
            std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
                libdeflate_alloc_compressor(deflate_level));
            if (!compressor) throw std::bad_alloc();
            std::vector<std::uint8_t> filtered;
            std::vector<std::uint8_t> deflated;
            for (std::size_t index; (index = next_stripe.fetch_add(1)) < stripe_count;) {
                const std::size_t first = index * rows_per_stripe;
                const std::size_t count = std::min(rows_per_stripe, height - first);
                const std::size_t size = count * (row_bytes + 1);
                filtered.resize(size);
                filter_rows(pixels, row_bytes, stride, first, count, filtered.data());
                deflated.resize(libdeflate_deflate_compress_bound(compressor.get(), size));
                const std::size_t written = libdeflate_deflate_compress(compressor.get(), filtered.data(), size,
                                                                        deflated.data(), deflated.size());
                if (written == 0) throw ImageError("PNG data did not fit its compression bound");
                DeflatedStripe& stripe = stripes[index];
                stripe.adler = libdeflate_adler32(1, filtered.data(), size);
                stripe.filtered_size = size;
                stripe.data.assign(deflated.begin(), deflated.begin() + static_cast<std::ptrdiff_t>(written));
                if (index + 1 < stripe_count) make_continuable(stripe.data, filtered);
            }
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(failure_mutex);
            failure = "out of memory while writing PNG data";
            next_stripe = stripe_count;
        } catch (const std::exception& e) {
            std::lock_guard lock(failure_mutex);
            failure = e.what();
            next_stripe = stripe_count;
        }
    };
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()),
                                                     max_encode_threads, stripe_count}));
    {
        std::vector<std::jthread> helpers;
        for (unsigned i = 1; i < threads; ++i) helpers.emplace_back(work);
        work();
    }
    if (!failure.empty()) throw ImageError(failure);

    std::size_t deflated_size = 0;
    for (const auto& stripe : stripes) deflated_size += stripe.data.size();
    std::vector<std::uint8_t> out;
    out.reserve(8 + 25 + deflated_size + stripe_count * 12 + 6 + 12);
    static constexpr std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (std::uint8_t byte : signature) out.push_back(byte);

    std::uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
        header[i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        header[4 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    header[8] = 8;  // bits per sample
    header[9] = color_type;
    put_chunk(out, "IHDR", {header});

    // One IDAT chunk a stripe: the zlib header before the first, the
    // Adler-32 of all filtered bytes after the last.
    static constexpr std::uint8_t zlib_header[] = {0x78, 0x01};  // 32 KiB window, fastest level
    std::uint32_t adler = 1;
    for (std::size_t i = 0; i < stripe_count; ++i) {
        DeflatedStripe& stripe = stripes[i];
        adler = adler32_combine(adler, stripe.adler, stripe.filtered_size);
        std::uint8_t trailer[4];
        for (int k = 0; k < 4; ++k) trailer[k] = static_cast<std::uint8_t>(adler >> (24 - 8 * k));
        const bool first = i == 0, last = i + 1 == stripe_count;
        put_chunk(out, "IDAT",
                  {std::span<const std::uint8_t>(zlib_header, first ? 2 : 0), stripe.data,
                   std::span<const std::uint8_t>(trailer, last ? 4 : 0)});
        std::vector<std::uint8_t>().swap(stripe.data);
    }
    put_chunk(out, "IEND", {});
    return out;
}

std::vector<std::uint8_t> encode_png_pixels(const std::vector<std::uint8_t>& pixels, std::size_t width,
                                            std::size_t height, std::size_t channels, std::uint8_t color_type) {
    check_layout(pixels.size(), width, height, channels);
    return encode_png_rows(pixels.data(), width, height, width * channels, channels, color_type);
}
}  // namespace

std::vector<std::uint8_t> encode_jpeg(const RgbImage& image, int quality) {
    check_layout(image.pixels.size(), image.width, image.height, 3);
    if (quality < 1 || quality > 100) throw ImageError("JPEG quality " + std::to_string(quality) + " is not 1 to 100");
    // JPEG's frame header stores each dimension in 16 bits.
    if (image.width > 65535 || image.height > 65535)
        throw ImageError("image of " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                         " pixels is too large for JPEG");

    std::unique_ptr<void, TjDeleter> handle(tjInitCompress());
    if (!handle) throw ImageError(tjGetErrorStr2(nullptr));

    // TurboJPEG sizes its own buffer for the worst case with malloc, which
    // commits only the pages the encoder writes; the result is copied out at
    // its final size.
    unsigned char* raw = nullptr;
    unsigned long size = 0;
    const int width = static_cast<int>(image.width);
    const int height = static_cast<int>(image.height);
    const int result = tjCompress2(handle.get(), image.pixels.data(), width, width * 3, height, TJPF_RGB, &raw,
                                   &size, TJSAMP_444, quality, 0);
    std::unique_ptr<unsigned char, TjBufferDeleter> buffer(raw);
    if (result != 0) throw ImageError(tjGetErrorStr2(handle.get()));
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + size);
}

std::vector<std::uint8_t> encode_png(const RgbImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 3, 2);
}

std::vector<std::uint8_t> encode_png(const RgbaImage& image) {
    return encode_png_pixels(image.pixels, image.width, image.height, 4, 6);
}

std::vector<std::uint8_t> encode_png(const RgbaRows& image) {
    if (image.width == 0 || image.height == 0) throw ImageError("cannot encode an empty image");
    if (image.stride / 4 < image.width) throw ImageError("RGBA rows are shorter than their width");
    return encode_png_rows(image.pixels, image.width, image.height, image.stride, 4, 6);
}

}  // namespace quibbet::image
