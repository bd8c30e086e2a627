#pragma once
// The answers of the page-image scheme's queries (the platform's
// PageImageSource), from the display cache:
//   ?info       {"width", "height", "version"}: the page turned upright at
//               its whole size, and a version that changes with the file
//   ?reduce=N   the page turned upright at 1/N of its size (N = 1, 2, 4 or
//               8) as a JPEG kept in the cache; at 1, a page that needs no
//               turning is the file itself
// The page asks ?info before each copy, so ?info also starts the copy at
// the reduction last asked, which the copy's request then finds under way.
// A file the codec cannot read answers these with 415, one that cannot be
// read through (a failed read, or a file changed while read) with 500; the
// page then shows the file itself. The web view keeps no picture once no
// element shows it.
// The work runs on threads of the source's own (PageWork). A copy asked by
// several requests at once is made once and handed to all of them, a
// failure too; one whose file the codec refused is not tried again while
// the file stays as it is (no other failure is kept). A request the page
// drops leaves the queue, and a copy nobody wants any more stops being
// made; a request that comes as it stops has it made anew.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "page_images/display_cache.hpp"
#include "page_images/page_work.hpp"
#include "platform/page_image_scheme.hpp"

namespace quibbet {

std::shared_ptr<platform::PageImageSource> make_page_image_source(
    std::filesystem::path folder, std::uint64_t capacity = DisplayCache::default_capacity,
    std::size_t threads = PageWork::default_threads());

}  // namespace quibbet
