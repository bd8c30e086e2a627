#include "page_images/page_image_source.hpp"

#include <fcntl.h>

#include <atomic>
#include <string>
#include <utility>

namespace quibbet {
namespace {

using platform::PageImageAnswer;
using platform::PageImageReply;

PageImageAnswer error_answer(ViewStatus status) {
    switch (status) {
        case ViewStatus::ok:
            break;
        case ViewStatus::missing:
            return PageImageAnswer::status(404);
        case ViewStatus::forbidden:
            return PageImageAnswer::status(403);
        case ViewStatus::unreadable:
            return PageImageAnswer::status(415);
    }
    return PageImageAnswer::status(500);
}

class DisplaySource final : public platform::PageImageSource {
public:
    DisplaySource(std::filesystem::path folder, std::uint64_t capacity) : cache_(std::move(folder), capacity) {}

    void start() override { cache_.tidy(); }

    bool offers_reduction(unsigned reduce) const override { return is_display_reduction(reduce); }

    void info(const std::string& path, const PageImageReply& reply) override {
        const PageView view = cache_.info(path);
        if (view.status != ViewStatus::ok) return reply(error_answer(view.status));
        auto json = std::make_shared<const std::string>("{\"width\":" + std::to_string(view.width) +
                                                        ",\"height\":" + std::to_string(view.height) +
                                                        ",\"version\":\"" + view.version + "\"}");
        reply(PageImageAnswer::bytes("application/json", json, json->data(), json->size()));
        // After the answer is on its way: the page's copy is made while the
        // page, told the size, comes to ask for it.
        if (const unsigned reduce = last_reduce_.load(); reduce != 0) cache_.prepare(path, reduce, view);
    }

    void reduced(const std::string& path, unsigned reduce, const PageImageReply& reply) override {
        last_reduce_.store(reduce);
        auto view = std::make_shared<const PageView>(cache_.reduced(path, reduce));
        if (view->status != ViewStatus::ok) return reply(error_answer(view->status));
        if (view->file) {
            const int fd = ::fcntl(view->file->fd, F_DUPFD_CLOEXEC, 0);
            reply(fd >= 0 ? std::move(PageImageAnswer::file(fd, view->stamp.size).not_kept())
                          : PageImageAnswer::status(500));
            return;
        }
        // The bytes stay in the view until the page has read them.
        reply(std::move(PageImageAnswer::bytes("image/jpeg", view, view->jpeg.data(), view->jpeg.size()).not_kept()));
        // After the answer is on its way: the page need not wait for the disk.
        cache_.store(path, reduce, *view);
    }

private:
    DisplayCache cache_;
    // The reduction last asked for: the next page's copy is made at it.
    std::atomic<unsigned> last_reduce_{0};
};

}  // namespace

std::shared_ptr<platform::PageImageSource> make_page_image_source(std::filesystem::path folder,
                                                                  std::uint64_t capacity) {
    return std::make_shared<DisplaySource>(std::move(folder), capacity);
}

}  // namespace quibbet
