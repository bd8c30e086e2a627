#pragma once
// Room for a whole image's pixels, for the image module's own use.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quibbet::image {

// Sizes `pixels` to `size` bytes (zeroed). A large buffer is first marked
// for transparent huge pages: a fresh 36 MB photo otherwise costs some nine
// thousand page faults on first touch, which takes longer than decoding or
// turning the photo itself. The pixels are the same either way.
void size_pixel_buffer(std::vector<std::uint8_t>& pixels, std::size_t size);
// The same room reserved (the contents kept), for a caller that fills it
// band by band.
void reserve_pixel_buffer(std::vector<std::uint8_t>& pixels, std::size_t size);

}  // namespace quibbet::image
