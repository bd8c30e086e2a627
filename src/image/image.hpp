#pragma once
// The one image module of the program: recognise, decode and turn upright
// PNG and JPEG page images, and encode the images the program writes.
// Shared by page import (phone photos, PDF pages) and detection/OCR.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quibbet::image {

// Interleaved 8-bit R, G, B, row-major, no row padding.
// Invariant: pixels.size() == width * height * 3.
struct RgbImage {
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
};

enum class ImageFormat { png, jpeg, unknown };

// A codec failure; what() is the codec's own text.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The reductions a JPEG's codec makes while it decodes (its inverse DCT
// gives 1/2, 1/4 or 1/8 of the samples), and so those the display copies
// are made at: 1, 2, 4 or 8.
constexpr bool is_reduction(unsigned reduce) { return reduce == 1 || reduce == 2 || reduce == 4 || reduce == 8; }

// Decoding refuses an image that would need more than this, judged from its
// header before anything is allocated: its pixels and what the decoder keeps
// besides (a progressive or multi-scan JPEG's coefficients of the whole
// image, whatever the reduction asked).
inline constexpr std::size_t decode_memory_limit = 512u * 1024u * 1024u;

// A multi-scan JPEG of more scans than this is refused: each scan is a pass
// over the blocks of the whole image, and encoders write some tens at most.
inline constexpr std::size_t max_jpeg_scans = 100;

// JPEG's frame header holds each side in 16 bits.
inline constexpr std::size_t max_jpeg_side = 65535;

// The decodes under way share decode_memory_limit between them: each
// reserves what its header says it needs before it starts, and waits while
// others hold the rest. A share is given back when the reservation goes.
class DecodeReservation {
public:
    DecodeReservation() = default;
    DecodeReservation(DecodeReservation&& other) noexcept;
    DecodeReservation& operator=(DecodeReservation&& other) noexcept;
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;
    ~DecodeReservation();
    std::size_t bytes() const { return bytes_; }

private:
    friend DecodeReservation reserve_decode_memory(std::size_t bytes);
    std::size_t bytes_ = 0;
};

// How long a reservation that does not fit waits before those that would
// fit beside the others stop going ahead of it, whenever they would leave
// it no room.
inline constexpr std::chrono::milliseconds decode_patience{2000};

// Waits until `bytes` fit beside the reservations held (more than the whole
// budget waits for all of it), and reserves them. What fits goes ahead of
// what waits, unless the one waiting longest has waited decode_patience
// and would lose its room.
DecodeReservation reserve_decode_memory(std::size_t bytes);

struct DecodeWaiter;

// A job's place among those waiting for decode memory, kept while its
// thread does other work: a worker of a small pool must not sit on the
// budget while other jobs could run. While a turn runs on a thread
// (DecodeTurn::Running), reserve_decode_memory there takes the memory at
// once or throws DecodeMemoryBusy, and the turn keeps the time of its first
// ask for the next try.
class DecodeTurn {
public:
    DecodeTurn();
    ~DecodeTurn();  // gives its place up
    DecodeTurn(const DecodeTurn&) = delete;
    DecodeTurn& operator=(const DecodeTurn&) = delete;
    // Whether the memory last asked would be had now (true before any ask).
    bool ready() const;

    class Running {
    public:
        explicit Running(DecodeTurn& turn);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        DecodeTurn* outer_;
    };

private:
    friend DecodeReservation reserve_decode_memory(std::size_t bytes);
    std::unique_ptr<DecodeWaiter> place_;
};

// What reserve_decode_memory throws in a running DecodeTurn whose memory is
// not free now. Nothing failed: the job is to be tried again once its turn
// is ready().
struct DecodeMemoryBusy {};

// The budget's use now: bytes reserved, the most ever reserved at once in
// this process, and the reservations waiting (turns included).
struct DecodeMemoryUse {
    std::size_t reserved = 0;
    std::size_t peak = 0;
    std::size_t waiting = 0;
};
DecodeMemoryUse decode_memory_use();

// An image's bytes as a decoder reads them: in memory, or from an open file
// piece by piece as decoding asks (FileBytes), so that only what decoding
// needs is read and a file is never held whole.
class ImageBytes {
public:
    virtual ~ImageBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Up to `count` bytes from `offset` into `out`; fewer only at the end.
    // Throws ImageError when the bytes cannot be read.
    virtual std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) = 0;
    // All the bytes, when they lie in memory; else empty.
    virtual std::span<const std::uint8_t> memory() const { return {}; }
};

class MemoryBytes final : public ImageBytes {
public:
    explicit MemoryBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) override;
    std::span<const std::uint8_t> memory() const override { return bytes_; }

private:
    std::span<const std::uint8_t> bytes_;
};

// The first `size` bytes of an open file (its length when it was looked
// at), read where they lie; the descriptor stays the caller's.
class FileBytes final : public ImageBytes {
public:
    FileBytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read(std::uint64_t offset, std::uint8_t* out, std::size_t count) override;

private:
    int fd_;
    std::uint64_t size_;
};

// The format from the file's leading bytes (signatures only).
ImageFormat sniff_format(std::span<const std::uint8_t> leading_bytes);
ImageFormat sniff_format(ImageBytes& file);

// The name of another image format ("GIF", "WebP", "TIFF", "BMP", ...) whose
// signature the leading bytes carry, or empty: for telling the user what was
// given instead of a PNG or JPEG.
std::string_view other_format_name(std::span<const std::uint8_t> leading_bytes);

// Width and height from the header alone, nothing decoded: what opening a
// decoder on the file checks. Throws ImageError for a header that cannot be
// read (also for ImageFormat::unknown).
struct ImageSize {
    std::size_t width = 0;
    std::size_t height = 0;
};
ImageSize read_size(std::span<const std::uint8_t> file, ImageFormat format);
ImageSize read_size(ImageBytes& file, ImageFormat format);

// EXIF orientation 1..8 from a JPEG's APP1 segment or a PNG's eXIf chunk;
// 1 when there is none or its value is not 1..8. Throws ImageError when the
// metadata is present but cannot be read.
int read_orientation(std::span<const std::uint8_t> file, ImageFormat format);
int read_orientation(ImageBytes& file, ImageFormat format);

// Receives an image as it is decoded: 8-bit RGB rows, band by band from the
// top, so a caller that reduces the pixels (to gray, say) never needs room
// for the whole RGB image.
class RgbRowSink {
public:
    virtual ~RgbRowSink() = default;
    // Once, before any row: the image's size (both at least 1).
    virtual void begin(std::size_t width, std::size_t height) = 0;
    // Room for `count` rows of width * 3 bytes, the rows first.. of the image.
    virtual std::uint8_t* band(std::size_t first, std::size_t count) = 0;
    // The rows of the last band() now hold their pixels.
    virtual void band_done(std::size_t first, std::size_t count) = 0;
};

// The whole image as stored (no orientation applied), converted to 8-bit
// RGB, handed to `sink` band by band. Throws ImageError; a failure may come
// after some bands were handed over.
void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink);

// As above, a JPEG at 1/`jpeg_reduce` of its stored size (1, 2, 4 or 8),
// scaled by the codec while it decodes, each side rounded up; other formats
// are handed over whole. Throws ImageError, also for another reduction.
void decode_rgb_rows(std::span<const std::uint8_t> file, ImageFormat format, RgbRowSink& sink,
                     unsigned jpeg_reduce);

// The whole image as stored (no orientation applied), converted to 8-bit RGB.
// Throws ImageError.
RgbImage decode_rgb(std::span<const std::uint8_t> file, ImageFormat format);
// The same with a JPEG reduced as decode_rgb_rows reduces it.
RgbImage decode_rgb(std::span<const std::uint8_t> file, ImageFormat format, unsigned jpeg_reduce);

// Pages shown on screen (display.cpp). A page image is shown far smaller
// than it is stored, so the screen gets a reduced copy.

// The size of the image turned upright (orientations 5..8 swap the sides)
// and the orientation that turns it, read_orientation's: what a page needs
// before it is shown, from the headers alone. Throws ImageError.
struct UprightSize {
    std::size_t width = 0;
    std::size_t height = 0;
    int orientation = 1;
};
UprightSize read_upright_size(ImageBytes& file, ImageFormat format);

// The upright size alone. Throws ImageError.
ImageSize upright_size(std::span<const std::uint8_t> file, ImageFormat format);
ImageSize upright_size(ImageBytes& file, ImageFormat format);

// The image turned upright by its EXIF orientation, at 1/`reduce` of its
// size (1, 2, 4 or 8; each side rounded up): a JPEG scaled by the codec
// while it decodes, a PNG decoded band by band and averaged over blocks of
// reduce x reduce pixels. Transparent pixels are laid over white, the paper
// a page is shown on. Throws ImageError.
RgbImage decode_reduced_upright(std::span<const std::uint8_t> file, ImageFormat format, unsigned reduce);
RgbImage decode_reduced_upright(ImageBytes& file, ImageFormat format, unsigned reduce);

// The same copy encoded as a JPEG at `quality`, turned as it is encoded
// (encode_jpeg_upright), its decode memory reserved with room for the JPEG.
// A copy that JPEG cannot hold (a side over max_jpeg_side) is refused from
// the header, before anything is decoded. The caller gives the orientation
// (read_orientation's, which it has from looking at the file's header), so
// the metadata is not read again. Throws ImageError.
std::vector<std::uint8_t> reduced_upright_jpeg(ImageBytes& file, ImageFormat format, unsigned reduce, int quality,
                                               int orientation);

// A YCbCr JPEG's samples as the decoder's inverse DCT leaves them, before
// chroma upsampling and colour conversion, which are about a third of a
// decode: a caller can make the RGB rows from here on another thread while
// the decoder goes on. The samples lie in a ring of bands, each band one
// row of the JPEG's blocks (8 × v rows of luma, 8 rows of each chroma
// plane), so the whole image is never held.
class YccPlanes {
public:
    // width x height pixels, chroma sampled once per h luma samples across
    // and v down (4:4:4 1 x 1, 4:2:2 2 x 1, 4:2:0 2 x 2); `strides` are the
    // bytes of a row of each plane.
    YccPlanes(std::size_t width, std::size_t height, std::size_t h, std::size_t v,
              const std::size_t (&strides)[3]);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t bands() const { return bands_; }
    std::size_t band_rows() const { return 8 * v_; }
    // Row `row` of band `band` in plane c (0 luma, 1 Cb, 2 Cr): the decoder
    // writes the band there (the first call makes the ring).
    std::uint8_t* band_row(std::size_t band, std::size_t c, std::size_t row);

    // Image rows whose RGB can be made once bands [0, decoded) are in.
    std::size_t rows_ready(std::size_t decoded) const;
    // Leading image rows whose RGB must be made before `band` is decoded
    // into the ring slot of an earlier band.
    std::size_t rows_before_band(std::size_t band) const;
    // 8-bit RGB of image rows [first, first + count), width × 3 bytes a row
    // at `out`: exactly what the codec's own conversion (fancy upsampling,
    // then YCbCr to RGB) makes.
    void rgb_rows(std::size_t first, std::size_t count, std::uint8_t* out) const;
    // The gray of those rows' RGB, (19595 R + 38470 G + 7471 B + 32768) >> 16
    // a pixel, width bytes a row, without the RGB being stored.
    void gray_rows(std::size_t first, std::size_t count, std::uint8_t* out) const;

private:
    const std::uint8_t* row(std::size_t c, std::size_t y) const;
    template <typename Convert>
    void convert_rows(std::size_t first, std::size_t count, std::uint8_t* out, std::size_t out_bytes,
                      Convert convert) const;

    std::size_t width_, height_, h_, v_;
    std::size_t chroma_width_, chroma_height_;  // samples that hold image data
    std::size_t bands_, ring_;
    std::size_t strides_[3];
    std::unique_ptr<std::uint8_t[]> planes_[3];
};

// Receives a JPEG's YccPlanes band by band from the top.
class YccRowSink {
public:
    virtual ~YccRowSink() = default;
    // Once, before the first band (both sizes at least 1).
    virtual void begin(const YccPlanes& planes) = 0;
    // Before band `band` is decoded: returns once the first
    // planes.rows_before_band(band) rows have been made.
    virtual void before_band(std::size_t band) = 0;
    // Bands [0, decoded) are in the ring.
    virtual void bands_done(std::size_t decoded) = 0;
    // Once after begin, also when decoding fails part way, before the
    // planes go: returns once nothing reads them any more.
    virtual void end() = 0;
};

// Decodes a YCbCr JPEG whose chroma is 4:4:4, 4:2:2 or 4:2:0 into `sink`
// and returns true. Returns false, with nothing handed over, for any other
// JPEG (grey, CMYK, other layouts), which decode_rgb_rows then decodes.
// Throws ImageError; a failure may come after some bands were handed over.
bool decode_ycc_rows(std::span<const std::uint8_t> file, YccRowSink& sink);

// Receives a one-component (gray) JPEG as it is decoded: 8-bit rows of
// width bytes, band by band from the top.
class GrayRowSink {
public:
    virtual ~GrayRowSink() = default;
    // Once, before any row: the image's size (both at least 1).
    virtual void begin(std::size_t width, std::size_t height) = 0;
    // Room for `count` rows of width bytes, the rows first.. of the image.
    virtual std::uint8_t* band(std::size_t first, std::size_t count) = 0;
    // The rows of the last band() now hold their samples.
    virtual void band_done(std::size_t first, std::size_t count) = 0;
};

// Decodes a one-component JPEG's samples into `sink` and returns true: the
// same bytes as turning its RGB conversion (R = G = B = the sample) gray,
// since the gray weights sum to 65,536. Returns false, with nothing handed
// over, for any other JPEG. The memory limit is judged as for its RGB
// decode. Throws ImageError; a failure may come after some bands were
// handed over.
bool decode_gray_rows(std::span<const std::uint8_t> file, GrayRowSink& sink);

// EXIF orientation 1..8 applied (5..8 swap width and height).
RgbImage apply_orientation(const RgbImage& image, int orientation);

// The same turn for any pixels of `pixel_bytes` bytes, row-major without
// padding: `out` receives width * height pixels (height rows of width for
// orientations 1..4, width rows of height for 5..8).
void orient_pixels(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                   int orientation, std::uint8_t* out);

// The rows [first, first + count) of that turned image alone, `out`
// receiving count rows (of height pixels for orientations 5..8, else of
// width): a caller can make the turned image a few rows at a time.
void orient_pixel_rows(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                       int orientation, std::size_t first, std::size_t count, std::uint8_t* out);

// Turned clockwise by `quarter_turns` × 90 degrees.
RgbImage rotate_clockwise(const RgbImage& image, int quarter_turns);

// The orientation that turns clockwise by `quarter_turns` × 90 degrees:
// 1, 6, 3 or 8.
int quarter_turn_orientation(int quarter_turns);

// The one orientation whose single pass gives what applying `first` and
// then `second` gives (values outside 1..8 count as 1): the eight turns are
// closed under composition, so an image needing both is traversed once.
int compose_orientations(int first, int second);

// Baseline JPEG at the given quality (1..100), every component sampled 1x1
// (no chroma subsampling). Throws ImageError.
std::vector<std::uint8_t> encode_jpeg(const RgbImage& image, int quality);

// The same JPEG of the image turned by EXIF `orientation` (1..8; others
// leave it as it is), made from the image as it lies: the turned rows are
// made a few at a time as the encoder takes them, so no turned copy exists
// whole. The JPEG's bytes grow as it is written, to at most `max_bytes`;
// one that would need more fails. Throws ImageError.
std::vector<std::uint8_t> encode_jpeg_upright(const RgbImage& image, int orientation, int quality,
                                              std::size_t max_bytes);

// 8-bit RGB PNG, each row with the filter that suits it. Large images are
// filtered and deflated in stripes of rows on several threads, the same
// bytes whatever the number of threads. Throws ImageError.
std::vector<std::uint8_t> encode_png(const RgbImage& image);

// The filtered bytes of a stripe (rows of width × channels + 1 bytes; at
// least one row a stripe): enough for DEFLATE to find its matches, few
// enough to spread a page over the processors.
inline constexpr std::size_t png_stripe_bytes = 256 * 1024;

// Interleaved 8-bit R, G, B, A, row-major, no row padding.
// Invariant: pixels.size() == width * height * 4.
struct RgbaImage {
    std::vector<std::uint8_t> pixels;
    std::size_t width = 0;
    std::size_t height = 0;
};

// 8-bit RGBA PNG. Throws ImageError.
std::vector<std::uint8_t> encode_png(const RgbaImage& image);

// Rows of 8-bit RGB pixels in a buffer of someone else's, `stride` bytes
// apart (at least width * 3): encoded where they lie, without a copy.
struct RgbRows {
    const std::uint8_t* pixels = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t stride = 0;
};
std::vector<std::uint8_t> encode_png(const RgbRows& image);

// The same for 8-bit R, G, B, A rows (stride at least width * 4), written
// as an RGBA PNG.
struct RgbaRows {
    const std::uint8_t* pixels = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    std::size_t stride = 0;
};
std::vector<std::uint8_t> encode_png(const RgbaRows& image);

}  // namespace quibbet::image
