#pragma once
// Page files that carry an EXIF orientation, for tests of code that turns
// pages upright.
#include <libdeflate.h>

#include <cstdint>
#include <vector>

#include "image/image.hpp"

namespace quibbet::testing {

// The file with an EXIF block holding only the orientation: a JPEG's APP1
// segment, a PNG's eXIf chunk, right after the header.
inline std::vector<std::uint8_t> with_orientation(const std::vector<std::uint8_t>& file, int orientation) {
    using Bytes = std::vector<std::uint8_t>;
    auto put_u32 = [](Bytes& out, std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    Bytes tiff = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
    tiff.insert(tiff.end(), {0, static_cast<std::uint8_t>(orientation), 0, 0, 0, 0, 0, 0});
    Bytes out;
    if (image::sniff_format(file) == image::ImageFormat::jpeg) {
        const Bytes exif = {'E', 'x', 'i', 'f', 0, 0};
        const std::size_t length = 2 + exif.size() + tiff.size();
        out.assign(file.begin(), file.begin() + 2);
        out.insert(out.end(), {0xFF, 0xE1, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)});
        out.insert(out.end(), exif.begin(), exif.end());
        out.insert(out.end(), tiff.begin(), tiff.end());
        out.insert(out.end(), file.begin() + 2, file.end());
    } else {
        const std::size_t after_header = 8 + 25;  // the signature and IHDR
        out.assign(file.begin(), file.begin() + after_header);
        put_u32(out, static_cast<std::uint32_t>(tiff.size()));
        Bytes chunk = {'e', 'X', 'I', 'f'};
        chunk.insert(chunk.end(), tiff.begin(), tiff.end());
        out.insert(out.end(), chunk.begin(), chunk.end());
        put_u32(out, libdeflate_crc32(0, chunk.data(), chunk.size()));
        out.insert(out.end(), file.begin() + after_header, file.end());
    }
    return out;
}

}  // namespace quibbet::testing
