// Reduced, upright copies of page images for the screen. The stage that
// shows a page is a small fraction of a scan's size, so decoding it whole
// wastes most of the work: a JPEG is scaled by the codec itself (its
// inverse DCT makes 1/2, 1/4 or 1/8 of the samples), a PNG is averaged
// over blocks as its rows arrive, so neither is ever held at full size.
// The file is read as decoding asks, never whole. Transparent pixels are
// laid over white, the paper the page is shown on.
#include <algorithm>

#include "image/decoding.hpp"
#include "image/image.hpp"
#include "image/pixel_buffer.hpp"

namespace quibbet::image {
namespace {

std::size_t reduced(std::size_t side, unsigned reduce) { return (side + reduce - 1) / reduce; }

// A copy's JPEG headers and tables, with room to spare.
constexpr std::size_t jpeg_header_room = 64 * 1024;

// Averages every block of reduce x reduce pixels into one (the blocks at
// the right and bottom edges over the pixels they have), rounded to the
// nearest value, keeping one band of input rows at a time.
class BlockAverage final : public RgbRowSink {
public:
    explicit BlockAverage(unsigned reduce) : reduce_(reduce) {}
    RgbImage image;

    void begin(std::size_t width, std::size_t height) override {
        width_ = width;
        height_ = height;
        image.width = reduced(width, reduce_);
        image.height = reduced(height, reduce_);
        // Room for the copy, taken as its rows are made: a header that
        // claims far more rows than the file holds costs only those made.
        reserve_pixel_buffer(image.pixels, image.width * image.height * 3);
        sums_.assign(image.width * 3, 0);
    }
    std::uint8_t* band(std::size_t, std::size_t count) override {
        rows_.resize(count * width_ * 3);
        return rows_.data();
    }
    void band_done(std::size_t first, std::size_t count) override {
        for (std::size_t r = 0; r < count; ++r) {
            const std::uint8_t* in = rows_.data() + r * width_ * 3;
            for (std::size_t x = 0; x < width_; ++x)
                for (std::size_t c = 0; c < 3; ++c) sums_[x / reduce_ * 3 + c] += in[x * 3 + c];
            const std::size_t row = first + r;
            if ((row + 1) % reduce_ == 0 || row + 1 == height_) flush(row / reduce_, row % reduce_ + 1);
        }
    }

private:
    void flush(std::size_t out_row, std::size_t rows) {
        image.pixels.resize((out_row + 1) * image.width * 3);
        std::uint8_t* out = image.pixels.data() + out_row * image.width * 3;
        for (std::size_t x = 0; x < image.width; ++x) {
            const std::size_t n = rows * std::min<std::size_t>(reduce_, width_ - x * reduce_);
            for (std::size_t c = 0; c < 3; ++c)
                out[x * 3 + c] = static_cast<std::uint8_t>((sums_[x * 3 + c] + n / 2) / n);
        }
        std::fill(sums_.begin(), sums_.end(), 0);
    }

    unsigned reduce_;
    std::size_t width_ = 0, height_ = 0;
    std::vector<std::uint8_t> rows_;
    std::vector<std::uint32_t> sums_;
};

void check_reduce(unsigned reduce) {
    if (!is_reduction(reduce))
        throw ImageError("an image can be reduced by 1, 2, 4 or 8, not " + std::to_string(reduce));
}

// How a copy at 1/reduce is made, from the header: a JPEG reduced by the
// codec, a PNG averaged over blocks after its decode.
struct CopyPlan {
    DecodeOptions options;
    unsigned after = 1;
    DecodeNeed need;                    // the decode's
    std::size_t width = 0, height = 0;  // the copy, before it is turned
    std::size_t bytes() const { return width * height * 3; }
};

CopyPlan plan_copy(ImageBytes& file, ImageFormat format, unsigned reduce) {
    CopyPlan plan;
    plan.options.over_white = true;
    plan.after = format == ImageFormat::jpeg ? 1 : reduce;
    plan.options.jpeg_reduce = reduce / plan.after;
    plan.need = decode_need(file, format, plan.options);
    plan.width = reduced(plan.need.width, plan.after);
    plan.height = reduced(plan.need.height, plan.after);
    return plan;
}

// The copy as the file stores it (not turned), decoded within `memory`.
RgbImage decode_copy(ImageBytes& file, ImageFormat format, CopyPlan& plan, const DecodeReservation& memory) {
    plan.options.reserved = &memory;
    if (plan.after > 1) {
        BlockAverage average(plan.after);
        decode_rgb_rows(file, format, average, plan.options);
        return std::move(average.image);
    }
    WholeImage whole;
    decode_rgb_rows(file, format, whole, plan.options);
    return std::move(whole.image);
}

}  // namespace

ImageSize upright_size(std::span<const std::uint8_t> file, ImageFormat format) {
    MemoryBytes bytes(file);
    return upright_size(bytes, format);
}

ImageSize upright_size(ImageBytes& file, ImageFormat format) {
    const UprightSize upright = read_upright_size(file, format);
    return {upright.width, upright.height};
}

UprightSize read_upright_size(ImageBytes& file, ImageFormat format) {
    const ImageSize size = read_size(file, format);
    const int orientation = read_orientation(file, format);
    return orientation >= 5 ? UprightSize{size.height, size.width, orientation}
                            : UprightSize{size.width, size.height, orientation};
}

RgbImage decode_reduced_upright(std::span<const std::uint8_t> file, ImageFormat format, unsigned reduce) {
    MemoryBytes bytes(file);
    return decode_reduced_upright(bytes, format, reduce);
}

RgbImage decode_reduced_upright(ImageBytes& file, ImageFormat format, unsigned reduce) {
    check_reduce(reduce);
    const int orientation = read_orientation(file, format);
    CopyPlan plan = plan_copy(file, format, reduce);
    // The turned copy beside the copy, when the page needs turning.
    const DecodeReservation memory = reserve_decode_memory(plan.need.bytes + (orientation == 1 ? 0 : plan.bytes()));
    RgbImage image = decode_copy(file, format, plan, memory);
    return orientation == 1 ? image : apply_orientation(image, orientation);
}

std::vector<std::uint8_t> reduced_upright_jpeg(ImageBytes& file, ImageFormat format, unsigned reduce, int quality,
                                               int orientation) {
    check_reduce(reduce);
    CopyPlan plan = plan_copy(file, format, reduce);
    // Known from the header: a copy that JPEG cannot hold is never decoded.
    if (plan.width > max_jpeg_side || plan.height > max_jpeg_side)
        throw ImageError("a copy of " + std::to_string(plan.width) + " x " + std::to_string(plan.height) +
                         " pixels is too large for JPEG");
    // The copy is turned as it is encoded, so only its JPEG comes beside
    // it: room for as many bytes as its pixels take (whole blocks of 8 x 8)
    // and the headers, as far as the limit leaves; a JPEG that would need
    // more is refused.
    const std::size_t blocks = (plan.width + 7) / 8 * ((plan.height + 7) / 8);
    const std::size_t jpeg = std::min(blocks * 64 * 3 + jpeg_header_room, decode_memory_limit - plan.need.bytes);
    const DecodeReservation memory = reserve_decode_memory(plan.need.bytes + jpeg);
    return encode_jpeg_upright(decode_copy(file, format, plan, memory), orientation, quality, jpeg);
}

}  // namespace quibbet::image
