#pragma once
// What the image module's own callers (the display copies) ask of the
// decoders beyond the public calls: how to treat alpha, and memory they
// reserved themselves for the decode and what follows it.
#include <cstddef>
#include <cstdint>

#include "image/image.hpp"

namespace quibbet::image {

struct DecodeOptions {
    // A JPEG at 1/jpeg_reduce of its size (1, 2, 4 or 8), scaled by the
    // codec while it decodes; other formats are handed over whole.
    unsigned jpeg_reduce = 1;
    // Transparent pixels laid over white; else the alpha is dropped.
    bool over_white = false;
    // Memory the caller reserved for this decode (and for its own work with
    // the pixels after); without it the decode reserves its own while it
    // runs.
    const DecodeReservation* reserved = nullptr;
};

// What decoding the image needs, judged from its header alone: the size of
// the rows handed over, and the bytes of memory (those rows whole and what
// the decoder keeps besides).
struct DecodeNeed {
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t bytes = 0;
};

// Throws ImageError, also for an image whose need passes
// decode_memory_limit.
DecodeNeed decode_need(ImageBytes& file, ImageFormat format, const DecodeOptions& options);

// The bands, handed over top to bottom, collected into one image. Room for
// all of it is reserved at the start, but each row is touched only as it
// arrives: the memory a decode really holds grows with the rows it has
// made, and one that fails early never touches the rest.
class WholeImage final : public RgbRowSink {
public:
    RgbImage image;
    void begin(std::size_t width, std::size_t height) override;
    std::uint8_t* band(std::size_t first, std::size_t count) override;
    void band_done(std::size_t, std::size_t) override {}
};

// As the public decode_rgb_rows, with the options above.
void decode_rgb_rows(ImageBytes& file, ImageFormat format, RgbRowSink& sink, const DecodeOptions& options);

}  // namespace quibbet::image
