#pragma once
// A query of the page-image scheme (page_image_scheme.hpp) from when it is
// taken to its answer: it is taken at once with a stream of its own as its
// body, and answered through the PageImageRequest handed to the source. The
// stream also tells the request when the page lets go of it (the web view
// cancels the reading of its body). Besides, the headers, status texts and
// types of every answer the scheme gives.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/page_image_scheme.hpp"

struct _WebKitURISchemeRequest;
struct _WebKitURISchemeResponse;

namespace quibbet::platform {

class GtkApplication;

// The answer's type, and the app's pages may read the answers, errors
// included; no other origin. Without `keep` the web view does not keep
// the body (PageImageAnswer::not_kept).
void set_answer_headers(::_WebKitURISchemeResponse* response, const char* type, bool keep = true,
                        std::optional<std::uint64_t> length = std::nullopt);

// The reason phrase of a status the scheme answers.
const char* reason_of(unsigned status);

// The type a page file is served as, from its name.
std::string mime_type_of(const std::string& path);

// Takes `request`, a query for the page at `path`, at once (on the main
// thread); the request returned answers it, from any thread.
std::shared_ptr<PageImageRequest> take_query(GtkApplication& app, ::_WebKitURISchemeRequest* request,
                                             std::string path);

}  // namespace quibbet::platform
