// Signatures of image formats the program does not read, so that a refusal
// can name what it was given.
#include <cstring>

#include "image/image.hpp"

namespace quibbet::image {

std::string_view other_format_name(std::span<const std::uint8_t> leading_bytes) {
    struct Signature {
        std::size_t offset;
        std::string_view bytes;
        std::string_view name;
    };
    using namespace std::string_view_literals;
    static constexpr Signature signatures[] = {
        {0, "GIF87a"sv, "GIF"sv},
        {0, "GIF89a"sv, "GIF"sv},
        {8, "WEBP"sv, "WebP"sv},  // after "RIFF" and a length, checked below
        {0, "II*\0"sv, "TIFF"sv},
        {0, "MM\0*"sv, "TIFF"sv},
        {0, "BM"sv, "BMP"sv},
        {0, "\0\0\1\0"sv, "ICO"sv},
        {0, "qoif"sv, "QOI"sv},
        {0, "\x76\x2f\x31\x01"sv, "OpenEXR"sv},
        {0, "#?RADIANCE"sv, "HDR"sv},
        {0, "farbfeld"sv, "farbfeld"sv},
        {0, "DDS "sv, "DDS"sv},
        {4, "ftypavif"sv, "AVIF"sv},
        {4, "ftypheic"sv, "HEIF"sv},
        {4, "ftypheix"sv, "HEIF"sv},
        {4, "ftypmif1"sv, "HEIF"sv},
    };
    auto has = [&](std::size_t offset, std::string_view bytes) {
        return leading_bytes.size() >= offset + bytes.size() &&
               std::memcmp(leading_bytes.data() + offset, bytes.data(), bytes.size()) == 0;
    };
    for (const auto& signature : signatures) {
        if (signature.name == "WebP" && !has(0, "RIFF")) continue;
        if (has(signature.offset, signature.bytes)) return signature.name;
    }
    // Netpbm: "P1" to "P7" followed by white space.
    if (leading_bytes.size() >= 3 && leading_bytes[0] == 'P' && leading_bytes[1] >= '1' && leading_bytes[1] <= '7' &&
        std::strchr(" \t\r\n", leading_bytes[2]) != nullptr && leading_bytes[2] != 0) {
        return "PNM";
    }
    return {};
}

}  // namespace quibbet::image
