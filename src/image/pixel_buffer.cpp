#include "image/pixel_buffer.hpp"

#include <sys/mman.h>

namespace quibbet::image {
namespace {

// Below this, a buffer spans too few huge pages to matter.
constexpr std::size_t huge_page_threshold = 4u << 20;

}  // namespace

void reserve_pixel_buffer(std::vector<std::uint8_t>& pixels, std::size_t size) {
    if (pixels.capacity() >= size) return;
    if (size < huge_page_threshold) {
        pixels.reserve(size);
        return;
    }
    std::vector<std::uint8_t> fresh;
    fresh.reserve(size);
#ifdef MADV_HUGEPAGE
    // Only the whole pages inside the allocation; advice the kernel
    // cannot take (huge pages off, an old kernel) changes nothing.
    constexpr std::uintptr_t page = 4096;
    const auto start = reinterpret_cast<std::uintptr_t>(fresh.data());
    const std::uintptr_t first = (start + page - 1) & ~(page - 1);
    const std::uintptr_t last = (start + size) & ~(page - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    fresh.assign(pixels.begin(), pixels.end());
    pixels.swap(fresh);
}

void size_pixel_buffer(std::vector<std::uint8_t>& pixels, std::size_t size) {
    reserve_pixel_buffer(pixels, size);
    pixels.resize(size);
}

}  // namespace quibbet::image
