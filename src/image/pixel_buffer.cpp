#include "image/pixel_buffer.hpp"

#include <sys/mman.h>

namespace quibbet::image {
namespace {

// Below this, a buffer spans too few huge pages to matter.
constexpr std::size_t huge_page_threshold = 4u << 20;

}  // namespace

void size_pixel_buffer(std::vector<std::uint8_t>& pixels, std::size_t size) {
    if (size >= huge_page_threshold && pixels.capacity() < size) {
        std::vector<std::uint8_t>().swap(pixels);
        pixels.reserve(size);
#ifdef MADV_HUGEPAGE
        // Only the whole pages inside the allocation; advice the kernel
        // cannot take (huge pages off, an old kernel) changes nothing.
        constexpr std::uintptr_t page = 4096;
        const auto start = reinterpret_cast<std::uintptr_t>(pixels.data());
        const std::uintptr_t first = (start + page - 1) & ~(page - 1);
        const std::uintptr_t last = (start + size) & ~(page - 1);
        if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
    }
    pixels.resize(size);
}

}  // namespace quibbet::image
