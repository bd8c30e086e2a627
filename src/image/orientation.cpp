// EXIF orientation: a small reader of the one tag, and the eight turns.
#include <cstring>
#include <optional>

#include "image/image.hpp"

namespace quibbet::image {
namespace {

using Bytes = std::span<const std::uint8_t>;

// The orientation tag of a TIFF structure (the EXIF payload): the first
// IFD0 entry with tag 0x0112, type SHORT and count 1. Anything malformed
// or out of range counts as no orientation.
int tiff_orientation(Bytes tiff) {
    if (tiff.size() < 8) return 1;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I' && tiff[2] == 42 && tiff[3] == 0) {
        little = true;
    } else if (tiff[0] == 'M' && tiff[1] == 'M' && tiff[2] == 0 && tiff[3] == 42) {
        little = false;
    } else {
        return 1;
    }
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? tiff[at] | tiff[at + 1] << 8 : tiff[at] << 8 | tiff[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2);
    };
    const std::size_t ifd = u32(4);
    if (ifd > tiff.size() || tiff.size() - ifd < 2) return 1;
    const std::size_t entries = u16(ifd);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + i * 12;
        if (at > tiff.size() || tiff.size() - at < 12) return 1;
        if (u16(at) == 0x0112 && u16(at + 2) == 3 && u32(at + 4) == 1) {
            const std::uint32_t value = u16(at + 8);
            return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
        }
    }
    return 1;
}

Bytes strip_exif_prefix(Bytes payload) {
    static constexpr char prefix[6] = {'E', 'x', 'i', 'f', 0, 0};
    if (payload.size() >= 6 && std::memcmp(payload.data(), prefix, 6) == 0) return payload.subspan(6);
    return payload;
}

// Walks the JPEG segments before the first scan. A segment that runs past
// the end of the file or a broken marker chain is unreadable metadata.
int jpeg_orientation(Bytes file) {
    if (file.size() < 2 || file[0] != 0xFF || file[1] != 0xD8) throw ImageError("not a JPEG file");
    std::size_t at = 2;
    while (true) {
        if (at >= file.size()) throw ImageError("JPEG file ends before its image data");
        if (file[at] != 0xFF) throw ImageError("invalid JPEG marker structure");
        while (at < file.size() && file[at] == 0xFF) ++at;  // fill bytes
        if (at >= file.size()) throw ImageError("JPEG file ends before its image data");
        const std::uint8_t marker = file[at++];
        if (marker == 0xDA || marker == 0xD9) return 1;  // scan or end: no EXIF before it
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;  // no length
        if (file.size() - at < 2) throw ImageError("JPEG segment is truncated");
        const std::size_t length = static_cast<std::size_t>(file[at]) << 8 | file[at + 1];
        if (length < 2 || file.size() - at < length) throw ImageError("JPEG segment is truncated");
        const Bytes payload = file.subspan(at + 2, length - 2);
        at += length;
        if (marker == 0xE1 && payload.size() >= 6 && std::memcmp(payload.data(), "Exif\0\0", 6) == 0) {
            return tiff_orientation(payload.subspan(6));
        }
    }
}

// Looks at the chunks before the image data, where eXIf belongs.
int png_orientation(Bytes file) {
    if (file.size() < 8) throw ImageError("not a PNG file");
    std::size_t at = 8;
    while (true) {
        if (file.size() - at < 8) throw ImageError("PNG file ends before its image data");
        const std::size_t length = static_cast<std::size_t>(file[at]) << 24 | file[at + 1] << 16 |
                                   file[at + 2] << 8 | file[at + 3];
        const char* type = reinterpret_cast<const char*>(file.data() + at + 4);
        at += 8;
        if (std::memcmp(type, "IDAT", 4) == 0 || std::memcmp(type, "IEND", 4) == 0) return 1;
        if (file.size() - at < length || file.size() - at - length < 4) {
            throw ImageError("PNG chunk is truncated");
        }
        if (std::memcmp(type, "eXIf", 4) == 0) {
            return tiff_orientation(strip_exif_prefix(file.subspan(at, length)));
        }
        at += length + 4;  // data and CRC
    }
}

}  // namespace

int read_orientation(std::span<const std::uint8_t> file, ImageFormat format) {
    switch (format) {
        case ImageFormat::jpeg:
            return jpeg_orientation(file);
        case ImageFormat::png:
            return png_orientation(file);
        case ImageFormat::unknown:
            break;
    }
    return 1;
}

void orient_pixels(const std::uint8_t* pixels, std::size_t width, std::size_t height, std::size_t pixel_bytes,
                   int orientation, std::uint8_t* out) {
    if (width == 0 || height == 0) return;
    if (orientation < 2 || orientation > 8) {
        std::memcpy(out, pixels, width * height * pixel_bytes);
        return;
    }
    const auto w = static_cast<std::ptrdiff_t>(width);
    const auto h = static_cast<std::ptrdiff_t>(height);
    const bool swap = orientation >= 5;
    const std::size_t out_width = swap ? height : width;
    const std::size_t out_height = swap ? width : height;

    // The source pixel of output (x, y) is origin + x * step_x + y * step_y
    // (in pixels); each orientation is one such affine map.
    std::ptrdiff_t origin = 0, step_x = 1, step_y = w;
    switch (orientation) {
        case 2: origin = w - 1; step_x = -1; step_y = w; break;             // mirror left-right
        case 3: origin = h * w - 1; step_x = -1; step_y = -w; break;        // 180 degrees
        case 4: origin = (h - 1) * w; step_x = 1; step_y = -w; break;       // mirror top-bottom
        case 5: origin = 0; step_x = w; step_y = 1; break;                  // transpose
        case 6: origin = (h - 1) * w; step_x = -w; step_y = 1; break;       // 90 clockwise
        case 7: origin = h * w - 1; step_x = -w; step_y = -1; break;        // transverse
        case 8: origin = w - 1; step_x = w; step_y = -1; break;             // 90 anticlockwise
    }
    if (pixel_bytes == 1) {
        for (std::size_t y = 0; y < out_height; ++y) {
            const std::uint8_t* s = pixels + origin + static_cast<std::ptrdiff_t>(y) * step_y;
            for (std::size_t x = 0; x < out_width; ++x, s += step_x) *out++ = *s;
        }
        return;
    }
    for (std::size_t y = 0; y < out_height; ++y) {
        std::ptrdiff_t s = origin + static_cast<std::ptrdiff_t>(y) * step_y;
        for (std::size_t x = 0; x < out_width; ++x, s += step_x, out += pixel_bytes) {
            std::memcpy(out, pixels + s * static_cast<std::ptrdiff_t>(pixel_bytes), pixel_bytes);
        }
    }
}

RgbImage apply_orientation(const RgbImage& image, int orientation) {
    if (orientation < 2 || orientation > 8) return image;
    const bool swap = orientation >= 5;
    RgbImage out;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    out.pixels.resize(image.pixels.size());
    orient_pixels(image.pixels.data(), image.width, image.height, 3, orientation, out.pixels.data());
    return out;
}

RgbImage rotate_clockwise(const RgbImage& image, int quarter_turns) {
    switch (((quarter_turns % 4) + 4) % 4) {
        case 1: return apply_orientation(image, 6);
        case 2: return apply_orientation(image, 3);
        case 3: return apply_orientation(image, 8);
        default: return image;
    }
}

}  // namespace quibbet::image
