#pragma once
// The page-image scheme: quibbet-asset://localhost/<percent-encoded path>
// lets the app's own pages load a local file (a page image) by its path,
// within the file-system service's scope (home and the program's own
// folders, however the path spells them; a name that is not UTF-8 is its
// bytes percent-encoded one by one): a path outside, or
// a request from a page of another origin, answers 403, a missing file (or
// anything that is not a regular file) 404. The file itself is served
// here; two queries give the page as the screen shows it, answered by a
// PageImageSource that the shell hands over at start-up:
//   ?info       the page's size and version
//   ?reduce=N   the page at 1/N of its size
// A "v=" beside them only gives a changed file another address. A page the
// codec cannot read, or whose decode would pass the decoding memory limit,
// answers the queries 415 (the page then shows the file itself); a source
// that fails in any other way answers 500. Files are read on worker
// threads, never on the main one.
// A query is taken at once and its answer streamed when it is ready, so
// that the scheme hears when the page lets go of it (the web view cancels
// the reading of its body) and the source can drop the work.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace quibbet::platform {

class GtkApplication;

// One answer of the scheme.
class PageImageAnswer {
public:
    // An error status, without a body.
    static PageImageAnswer status(unsigned status) {
        PageImageAnswer answer;
        answer.status_code = status;
        return answer;
    }
    // `size` bytes at `data`, which `owner` keeps until the page has read them.
    static PageImageAnswer bytes(std::string content_type, std::shared_ptr<const void> owner, const void* data,
                                 std::size_t size) {
        PageImageAnswer answer;
        answer.content_type = std::move(content_type);
        answer.owner = std::move(owner);
        answer.data = data;
        answer.size = size;
        return answer;
    }
    // `size` bytes read from the open regular file `fd` (the answer takes
    // it over), of the content type its path suggests.
    static PageImageAnswer file(int fd, std::uint64_t size) {
        PageImageAnswer answer;
        answer.fd = fd;
        answer.size = size;
        return answer;
    }

    PageImageAnswer(PageImageAnswer&& other) noexcept
        : status_code(other.status_code),
          content_type(std::move(other.content_type)),
          owner(std::move(other.owner)),
          data(other.data),
          size(other.size),
          fd(std::exchange(other.fd, -1)),
          keep(other.keep) {}
    PageImageAnswer& operator=(PageImageAnswer&&) = delete;
    ~PageImageAnswer() {
        if (fd >= 0) ::close(fd);
    }

    // Whether the web view may keep the body once no element shows it (by
    // default it may): a view that kept every page shown would grow with
    // every page turned.
    PageImageAnswer& not_kept() {
        keep = false;
        return *this;
    }

    unsigned status_code = 200;
    std::string content_type;
    std::shared_ptr<const void> owner;
    const void* data = nullptr;
    std::uint64_t size = 0;
    int fd = -1;
    bool keep = true;

private:
    PageImageAnswer() = default;
};

// One query the page asked.
class PageImageRequest {
public:
    virtual ~PageImageRequest() = default;
    // The answer, from any thread; only the first counts.
    virtual void reply(PageImageAnswer answer) = 0;
    // Whether the page has let go of the request (it turned on, or the
    // element that asked is gone): its answer would reach nobody. Once
    // true, it stays true.
    virtual bool dropped() const = 0;
};

// What the scheme's queries answer.
class PageImageSource {
public:
    virtual ~PageImageSource() = default;
    // Once, on a worker thread, when the scheme is registered.
    virtual void start() = 0;
    // Whether ?reduce=N names a size offered; another N answers 400.
    virtual bool offers_reduction(unsigned reduce) const = 0;
    // On the main thread, for a path within the scope: queues the work on
    // the source's own threads and returns at once. Each request is
    // replied to once, unless it is dropped first.
    virtual void info(const std::string& path, std::shared_ptr<PageImageRequest> request) = 0;
    virtual void reduced(const std::string& path, unsigned reduce, std::shared_ptr<PageImageRequest> request) = 0;
};

// Registers the scheme in the application's web context, before its first
// window loads.
void register_page_image_scheme(GtkApplication& app, std::shared_ptr<PageImageSource> source);

}  // namespace quibbet::platform
