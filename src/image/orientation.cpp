// EXIF orientation: a small reader of the one tag, and the eight turns.
#include <algorithm>
#include <cstring>
#include <memory>

#include "image/image.hpp"
#include "image/pixel_buffer.hpp"

namespace quibbet::image {
namespace {

// Reads a file's bytes where a walk through its metadata asks for them:
// from memory, or from the file a window at a time, so that a walk over a
// large file reads only the headers it passes.
class Cursor {
public:
    explicit Cursor(ImageBytes& file) : file_(file), memory_(file.memory()), size_(file.size()) {}
    std::uint64_t size() const { return size_; }
    // The byte at `offset`, which lies below size().
    std::uint8_t operator[](std::uint64_t offset) {
        if (!memory_.empty()) return memory_[offset];
        if (offset < start_ || offset - start_ >= filled_) fill(offset);
        return window_[offset - start_];
    }

private:
    void fill(std::uint64_t offset) {
        if (!window_) window_ = std::make_unique<std::uint8_t[]>(window_bytes);
        start_ = offset;
        filled_ = file_.read(offset, window_.get(), window_bytes);
        if (filled_ == 0) throw ImageError("the image file is shorter than it was");
    }

    static constexpr std::size_t window_bytes = 16 * 1024;
    ImageBytes& file_;
    std::span<const std::uint8_t> memory_;
    std::uint64_t size_;
    std::unique_ptr<std::uint8_t[]> window_;
    std::uint64_t start_ = 0;
    std::size_t filled_ = 0;
};

// The orientation tag of a TIFF structure (the EXIF payload) of `size`
// bytes from `base`: the first IFD0 entry with tag 0x0112, type SHORT and
// count 1. Anything malformed or out of range counts as no orientation.
int tiff_orientation(Cursor& file, std::uint64_t base, std::uint64_t size) {
    if (size < 8) return 1;
    auto byte = [&](std::uint64_t at) -> std::uint32_t { return file[base + at]; };
    bool little;
    if (byte(0) == 'I' && byte(1) == 'I' && byte(2) == 42 && byte(3) == 0) {
        little = true;
    } else if (byte(0) == 'M' && byte(1) == 'M' && byte(2) == 0 && byte(3) == 42) {
        little = false;
    } else {
        return 1;
    }
    auto u16 = [&](std::uint64_t at) -> std::uint32_t {
        return little ? byte(at) | byte(at + 1) << 8 : byte(at) << 8 | byte(at + 1);
    };
    auto u32 = [&](std::uint64_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const std::uint64_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) return 1;
    const std::uint64_t entries = u16(ifd);
    for (std::uint64_t i = 0; i < entries; ++i) {
        const std::uint64_t at = ifd + 2 + i * 12;
        if (at > size || size - at < 12) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3 && u32(at + 4) == 1) {
            const std::uint32_t value = u16(at + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

// Whether the `size` bytes at `at` begin with the EXIF payload's prefix.
bool exif_prefix(Cursor& file, std::uint64_t at, std::uint64_t size) {
    static constexpr char prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (size < sizeof prefix) return false;
    for (std::size_t i = 0; i < sizeof prefix; ++i)
        if (file[at + i] != static_cast<std::uint8_t>(prefix[i])) return false;
    return true;
}

// Walks the JPEG segments before the first scan. A segment that runs past
// the end of the file or a broken marker chain is unreadable metadata.
int jpeg_orientation(Cursor& file) {
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) throw ImageError("not a JPEG file");
    std::uint64_t at = 2;
    while (true) {
        if (at >= file.size()) throw ImageError("JPEG file ends before its image data");
        if (file[at] != 0xFF) throw ImageError("invalid JPEG marker structure");
        while (at < file.size() && file[at] == 0xFF) ++at;  // fill bytes
        if (at >= file.size()) throw ImageError("JPEG file ends before its image data");
        const std::uint8_t marker = file[at++];
        if (marker == 0xDA || marker == 0xD9) return 1;  // scan or end: no EXIF before it
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (file.size() - at < 2) throw ImageError("JPEG segment is truncated");
        const std::uint64_t length = static_cast<std::uint64_t>(file[at]) << 8 | file[at + 1];
        if (length < 2 || file.size() - at < length) throw ImageError("JPEG segment is truncated");
        const std::uint64_t payload = at + 2, payload_size = length - 2;
        at += length;
        if (marker == 0xE1 && exif_prefix(file, payload, payload_size)) {
            return tiff_orientation(file, payload + 6, payload_size - 6);
        }
    }
}

// Looks at the chunks before the image data, where eXIf belongs.
int png_orientation(Cursor& file) {
    if (file.size() < 8) throw ImageError("not a PNG file");
    std::uint64_t at = 8;
    while (true) {
        if (file.size() - at < 8) throw ImageError("PNG file ends before its image data");
        const std::uint64_t length = static_cast<std::uint64_t>(file[at]) << 24 | file[at + 1] << 16 |
                                     file[at + 2] << 8 | file[at + 3];
        const char type[4] = {static_cast<char>(file[at + 4]), static_cast<char>(file[at + 5]),
                              static_cast<char>(file[at + 6]), static_cast<char>(file[at + 7])};
        at += 8;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return 1;
        if (file.size() - at < length || file.size() - at - length < 4) {
            throw ImageError("PNG chunk is truncated");
        }
        if (std::memcmp(type, "eXIf", 4) == 0) {
            // The payload with or without the prefix a JPEG's segment has.
            return exif_prefix(file, at, length) ? tiff_orientation(file, at + 6, length - 6)
                                                 : tiff_orientation(file, at, length);
        }
        at += length + 4;  // data and CRC
    }
}

}  // namespace

int read_orientation(std::span<const std::uint8_t> file, ImageFormat format) {
    MemoryBytes bytes(file);
    return read_orientation(bytes, format);
}

int read_orientation(ImageBytes& file, ImageFormat format) {
    Cursor cursor(file);
    switch (format) {
        case ImageFormat::jpeg:
            return jpeg_orientation(cursor);
        case ImageFormat::png:
            return png_orientation(cursor);
        case ImageFormat::unknown:
            break;
    }
    return 1;
}

namespace {

// Each orientation as a map from output (x, y) to the stored pixel: swap
// exchanges x and y first, then flip_x / flip_y count that coordinate from
// the far edge of the stored image.
struct Turn {
    bool swap = false;
    bool flip_x = false;
    bool flip_y = false;
};
constexpr Turn turns[9] = {
    {},                    // (unused)
    {false, false, false}, // 1 upright
    {false, true, false},  // 2 mirror left-right
    {false, true, true},   // 3 180 degrees
    {false, false, true},  // 4 mirror top-bottom
    {true, false, false},  // 5 transpose
    {true, false, true},   // 6 90 clockwise
    {true, true, true},    // 7 transverse
    {true, true, false},   // 8 90 anticlockwise
};

bool valid(int orientation) { return orientation >= 1 && orientation <= 8; }

// Both turns below make only the turned image's rows [first, last), the
// row `first` at `out`.

// Orientations 1..4: whole rows, copied or reversed pixel by pixel.
template <std::size_t P>
void orient_rows(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                 Turn turn, std::size_t first, std::size_t last, std::uint8_t* out) {
    const std::size_t stride = width * (P ? P : pixel_bytes);
    for (std::size_t y = first; y < last; ++y, out += stride) {
        const std::uint8_t* row = pixels + (turn.flip_y ? height - 1 - y : y) * stride;
        if (!turn.flip_x) {
            std::memcpy(out, row, stride);
            continue;
        }
        if constexpr (P != 0) {
            const std::uint8_t* s = row + stride;
            for (std::uint8_t* d = out; d != out + stride; d += P) {
                s -= P;
                std::memcpy(d, s, P);
            }
        } else {
            const std::uint8_t* s = row + stride;
            for (std::uint8_t* d = out; d != out + stride; d += pixel_bytes) {
                s -= pixel_bytes;
                std::memcpy(d, s, pixel_bytes);
            }
        }
    }
}

// Orientations 5..8, a transposition: output row y is stored column
// (flip_x ? width - 1 - y : y), read down or up. Done in square tiles so the
// stored rows a tile reads and the output rows it writes stay in the cache
// while the tile is in hand; 64 x 64 pixels (12 KB each way for RGB) fits
// the first-level cache and measured fastest among 8 to 128.
constexpr std::size_t tile = 64;

template <std::size_t P>
void orient_transposed(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                       Turn turn, std::size_t first, std::size_t last, std::uint8_t* out) {
    const std::size_t bytes = P ? P : pixel_bytes;
    const std::size_t out_width = height;
    const std::ptrdiff_t step = (turn.flip_y ? -1 : 1) * static_cast<std::ptrdiff_t>(width * bytes);
    for (std::size_t y0 = first; y0 < last; y0 += tile) {
        const std::size_t y1 = std::min(y0 + tile, last);
        for (std::size_t x0 = 0; x0 < out_width; x0 += tile) {
            const std::size_t x1 = std::min(x0 + tile, out_width);
            const std::size_t first_row = turn.flip_y ? height - 1 - x0 : x0;
            for (std::size_t y = y0; y < y1; ++y) {
                const std::size_t column = turn.flip_x ? width - 1 - y : y;
                const std::uint8_t* s = pixels + (first_row * width + column) * bytes;
                std::uint8_t* d = out + ((y - first) * out_width + x0) * bytes;
                if constexpr (P != 0) {
                    for (std::size_t x = x0; x < x1; ++x, s += step, d += P) std::memcpy(d, s, P);
                } else {
                    for (std::size_t x = x0; x < x1; ++x, s += step, d += bytes) std::memcpy(d, s, bytes);
                }
            }
        }
    }
}

template <std::size_t P>
void orient(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes, Turn turn,
            std::size_t first, std::size_t last, std::uint8_t* out) {
    if (turn.swap) {
        orient_transposed<P>(pixels, width, height, pixel_bytes, turn, first, last, out);
    } else {
        orient_rows<P>(pixels, width, height, pixel_bytes, turn, first, last, out);
    }
}

// A turn as a 2 x 2 matrix acting on coordinates measured from the image's
// centre, where a flip is a negation and swap an exchange of x and y.
struct Matrix {
    int a, b, c, d;  // (x, y) -> (a x + b y, c x + d y)
};

Matrix matrix_of(Turn t) {
    const int fx = t.flip_x ? -1 : 1, fy = t.flip_y ? -1 : 1;
    return t.swap ? Matrix{0, fx, fy, 0} : Matrix{fx, 0, 0, fy};
}

Matrix operator*(Matrix l, Matrix r) {
    return {l.a * r.a + l.b * r.c, l.a * r.b + l.b * r.d, l.c * r.a + l.d * r.c, l.c * r.b + l.d * r.d};
}

}  // namespace

void orient_pixels(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                   int orientation, std::uint8_t* out) {
    const bool swap = valid(orientation) && turns[orientation].swap;
    orient_pixel_rows(pixels, width, height, pixel_bytes, orientation, 0, swap ? width : height, out);
}

void orient_pixel_rows(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                       int orientation, std::size_t first, std::size_t count, std::uint8_t* out) {
    if (width == 0 || height == 0 || count == 0) return;
    const Turn turn = valid(orientation) ? turns[orientation] : Turn{};
    const std::size_t last = first + count;
    switch (pixel_bytes) {
        case 1: return orient<1>(pixels, width, height, pixel_bytes, turn, first, last, out);
        case 3: return orient<3>(pixels, width, height, pixel_bytes, turn, first, last, out);
        case 4: return orient<4>(pixels, width, height, pixel_bytes, turn, first, last, out);
        default: return orient<0>(pixels, width, height, pixel_bytes, turn, first, last, out);
    }
}

int compose_orientations(int first, int second) {
    // The output of `second` reads its input, the output of `first`, which
    // reads the stored image: the stored point is first's map of second's.
    const Matrix m = matrix_of(turns[valid(first) ? first : 1]) * matrix_of(turns[valid(second) ? second : 1]);
    const Turn combined = m.b == 0 ? Turn{false, m.a < 0, m.d < 0} : Turn{true, m.b < 0, m.c < 0};
    for (int o = 1; o <= 8; ++o) {
        if (turns[o].swap == combined.swap && turns[o].flip_x == combined.flip_x &&
            turns[o].flip_y == combined.flip_y) {
            return o;
        }
    }
    return 1;  // not reached: the eight turns are closed under composition
}

int quarter_turn_orientation(int quarter_turns) {
    static constexpr int by_turns[4] = {1, 6, 3, 8};
    return by_turns[((quarter_turns % 4) + 4) % 4];
}

RgbImage apply_orientation(const RgbImage& image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const bool swap = turns[orientation].swap;
    RgbImage out;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    size_pixel_buffer(out.pixels, image.pixels.size());
    orient_pixels(image.pixels.data(), image.width, image.height, 3, orientation, out.pixels.data());
    return out;
}

RgbImage rotate_clockwise(const RgbImage& image, int quarter_turns) {
    return apply_orientation(image, quarter_turn_orientation(quarter_turns));
}

}  // namespace quibbet::image
