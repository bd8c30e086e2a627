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

// The reduced copy turned upright by `orientation`, its decode's memory
// reserved in `memory` with room for `later_copies` more copies of the same
// size that the caller makes from it (an encoding), which it keeps while it
// makes them. The reduction is checked already.
RgbImage reduced_upright(ImageBytes& file, ImageFormat format, unsigned reduce, int orientation,
                         std::size_t later_copies, DecodeReservation& memory) {
    DecodeOptions options;
    options.over_white = true;
    // A JPEG is reduced by the codec, a PNG over blocks after it.
    const unsigned after = format == ImageFormat::jpeg ? 1 : reduce;
    options.jpeg_reduce = reduce / after;
    const DecodeNeed need = decode_need(file, format, options);
    const std::size_t copy = reduced(need.width, after) * reduced(need.height, after) * 3;
    // The turned copy, when the page needs turning, and the caller's.
    memory = reserve_decode_memory(need.bytes + (orientation == 1 ? 0 : copy) + later_copies * copy);
    options.reserved = &memory;
    RgbImage image;
    if (after > 1) {
        BlockAverage average(after);
        decode_rgb_rows(file, format, average, options);
        image = std::move(average.image);
    } else {
        WholeImage whole;
        decode_rgb_rows(file, format, whole, options);
        image = std::move(whole.image);
    }
    return orientation == 1 ? image : apply_orientation(image, orientation);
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
    DecodeReservation memory;
    return reduced_upright(file, format, reduce, orientation, 0, memory);
}

std::vector<std::uint8_t> reduced_upright_jpeg(ImageBytes& file, ImageFormat format, unsigned reduce, int quality,
                                               int orientation) {
    check_reduce(reduce);
    // The encoder's buffer holds the JPEG, which is smaller than the pixels.
    DecodeReservation memory;
    return encode_jpeg(reduced_upright(file, format, reduce, orientation, 1, memory), quality);
}

}  // namespace quibbet::image
