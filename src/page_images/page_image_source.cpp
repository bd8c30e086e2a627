#include "page_images/page_image_source.hpp"

#include <fcntl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "image/image.hpp"
#include "page_images/page_work.hpp"

namespace quibbet {
namespace {

using platform::PageImageAnswer;
using Request = std::shared_ptr<platform::PageImageRequest>;

PageImageAnswer error_answer(ViewStatus status) {
    switch (status) {
        case ViewStatus::ok:
        case ViewStatus::dropped:
        case ViewStatus::read_failed:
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

// A copy being made, and who waits for it: the requests that asked for it,
// and the read-ahead that started it until a request comes. The making
// stops once none of them wants it.
struct Making {
    std::mutex mutex;  // guards what follows
    std::vector<Request> askers;
    bool ahead = false;
    // Requests come for a copy begun ahead, before their own jobs have
    // joined it: the making is wanted while they are.
    std::vector<Request> coming;

    bool wanted() {
        std::lock_guard lock(mutex);
        if (ahead) return true;
        for (const auto* those : {&askers, &coming})
            for (const auto& asker : *those)
                if (!asker->dropped()) return true;
        return false;
    }
};

// A copy's job: for a request, or ahead of one (`superseded` then says
// whether a request came first). Once it makes the copy, `making` is set,
// and the job, run again after a wait for memory, goes on with it.
struct CopyTask {
    std::string path;
    unsigned reduce = 0;
    Request request;
    std::shared_ptr<std::atomic<bool>> superseded;
    std::shared_ptr<Making> making;
    std::string version;  // the making's

    bool wanted() const {
        if (making) return making->wanted();
        return request ? !request->dropped() : !*superseded;
    }
};

// The job of a copy for `request`, or, without one, ahead of a request.
std::shared_ptr<CopyTask> copy_task(const std::string& path, unsigned reduce, Request request = nullptr) {
    auto task = std::make_shared<CopyTask>();
    task->path = path;
    task->reduce = reduce;
    if (request)
        task->request = std::move(request);
    else
        task->superseded = std::make_shared<std::atomic<bool>>(false);
    return task;
}

class DisplaySource final : public platform::PageImageSource {
public:
    DisplaySource(std::filesystem::path folder, std::uint64_t capacity, std::size_t threads)
        : cache_(std::move(folder), capacity), work_(threads) {}

    void start() override { cache_.tidy(); }

    bool offers_reduction(unsigned reduce) const override { return is_display_reduction(reduce); }

    void info(const std::string& path, Request request) override {
        work_.submit({PageWork::Kind::info, [request] { return !request->dropped(); }, [this, path, request] {
                          try {
                              answer_info(path, *request);
                          } catch (...) {
                              // Whatever failed (memory ran short, say) fails
                              // this answer, never the program.
                              request->reply(PageImageAnswer::status(500));
                          }
                      }});
    }

    void reduced(const std::string& path, unsigned reduce, Request request) override {
        last_reduce_.store(reduce);
        {
            // The request has come: a copy made ahead for it and not begun
            // is no longer needed (the request makes it, unless it is
            // dropped first).
            std::lock_guard lock(mutex_);
            if (auto it = ahead_.find({path, reduce}); it != ahead_.end()) {
                it->second->store(true);
                ahead_.erase(it);
            }
            // A copy begun ahead goes on for the request from now on, and
            // stops if the request is dropped before its job joins it.
            for (auto it = making_.lower_bound(Key{path, reduce, ""});
                 it != making_.end() && std::get<0>(it->first) == path && std::get<1>(it->first) == reduce; ++it) {
                std::lock_guard making(it->second->mutex);
                if (!it->second->ahead) continue;
                it->second->ahead = false;
                it->second->coming.push_back(request);
            }
        }
        submit(copy_task(path, reduce, std::move(request)));
    }

private:
    using Key = std::tuple<std::string, unsigned, std::string>;  // path, reduction, version

    void submit(const std::shared_ptr<CopyTask>& task) {
        const auto kind = task->request ? PageWork::Kind::copy : PageWork::Kind::ahead;
        work_.submit({kind, [task] { return task->wanted(); }, [this, task] {
                          try {
                              copy(*task);
                          } catch (const image::DecodeMemoryBusy&) {
                              throw;  // run again once the memory is free
                          } catch (...) {
                              // Whatever failed (memory ran short, say) fails
                              // the answers, never the program.
                              if (task->request) task->request->reply(PageImageAnswer::status(500));
                              if (task->making) finish_copy(*task, std::nullopt);
                          }
                      },
                      [this, task] {
                          // A making nobody wants any more ends here.
                          if (!task->making) return;
                          PageView stopped;
                          stopped.status = ViewStatus::dropped;
                          finish_copy(*task, stopped);
                      }});
    }

    void answer_info(const std::string& path, platform::PageImageRequest& request) {
        const PageView view = cache_.info(path);
        if (view.status != ViewStatus::ok) return request.reply(error_answer(view.status));
        auto json = std::make_shared<const std::string>("{\"width\":" + std::to_string(view.width) +
                                                        ",\"height\":" + std::to_string(view.height) +
                                                        ",\"version\":\"" + view.version + "\"}");
        // The page, told the size, comes to ask for the copy: it is made
        // meanwhile, at the reduction last asked. The read-ahead is known
        // before the answer goes, so that a request the answer brings
        // always finds it and takes it over.
        std::shared_ptr<CopyTask> ahead;
        if (const unsigned reduce = last_reduce_.load(); reduce != 0) ahead = plan_ahead(path, reduce);
        request.reply(PageImageAnswer::bytes("application/json", json, json->data(), json->size()));
        if (ahead) submit(ahead);
    }

    // A read-ahead of the copy, known to requests from now on; the caller submits it.
    std::shared_ptr<CopyTask> plan_ahead(const std::string& path, unsigned reduce) {
        auto task = copy_task(path, reduce);
        {
            std::lock_guard lock(mutex_);
            auto& slot = ahead_[{path, reduce}];
            if (slot) slot->store(true);  // one read-ahead of a copy at a time
            slot = task->superseded;
        }
        return task;
    }

    bool failed_before(const std::string& path, unsigned reduce, const PageStamp& stamp) {
        std::lock_guard lock(mutex_);
        auto it = failed_.find({path, reduce});
        return it != failed_.end() && it->second == stamp;
    }

    void copy(CopyTask& task) {
        FileDescriptor file(-1);
        const PageView looked = cache_.look(task.path, file);
        if (!task.making && !begin_copy(task, looked, file)) return;
        std::optional<PageView> made;
        if (looked.status != ViewStatus::ok) {
            // Gone or changed past reading while the job waited for memory.
            made = looked;
            return finish_copy(task, made);
        }
        try {
            made = cache_.make(task.reduce, looked, file.fd, [making = task.making] { return !making->wanted(); });
        } catch (const image::DecodeMemoryBusy&) {
            throw;  // run again once the memory is free, still making it
        } catch (...) {
            // Memory ran short, say: those waiting are answered so, and the
            // next request tries again.
        }
        finish_copy(task, made);
    }

    // Answers the request at once where it can be, or has it wait for a
    // copy under way, or makes the job the copy's maker (true).
    bool begin_copy(CopyTask& task, const PageView& looked, FileDescriptor& file) {
        const bool upright_whole = task.reduce == 1 && looked.orientation == 1;
        if (!task.request) {
            if (looked.status != ViewStatus::ok || upright_whole ||
                failed_before(task.path, task.reduce, looked.stamp) ||
                cache_.keeps(task.path, task.reduce, looked))
                return false;
        } else {
            auto& request = *task.request;
            if (looked.status != ViewStatus::ok) {
                request.reply(error_answer(looked.status));
                return false;
            }
            if (upright_whole) {
                // The page itself: the file as it was looked at.
                const int fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
                request.reply(fd >= 0 ? std::move(PageImageAnswer::file(fd, looked.stamp.size).not_kept())
                                      : PageImageAnswer::status(500));
                return false;
            }
            // A copy that could not be made of the file as it is now is
            // not tried again for each request.
            if (failed_before(task.path, task.reduce, looked.stamp)) {
                request.reply(PageImageAnswer::status(415));
                return false;
            }
            auto kept = std::make_shared<PageView>(looked);
            if (cache_.read_kept(task.path, task.reduce, *kept)) {
                request.reply(std::move(
                    PageImageAnswer::bytes("image/jpeg", kept, kept->jpeg.data(), kept->jpeg.size()).not_kept()));
                return false;
            }
        }
        std::lock_guard lock(mutex_);
        if (!task.request && task.superseded->load()) return false;
        if (!task.request) {
            if (auto it = ahead_.find({task.path, task.reduce}); it != ahead_.end() && it->second == task.superseded)
                ahead_.erase(it);
        }
        auto& slot = making_[Key{task.path, task.reduce, looked.version}];
        if (slot) {
            // Under way: a request waits for it and is answered with it; a
            // read-ahead is not needed.
            if (task.request) {
                std::lock_guard making(slot->mutex);
                slot->askers.push_back(task.request);
                slot->ahead = false;
            }
            return false;
        }
        slot = std::make_shared<Making>();
        slot->ahead = !task.request;
        if (task.request) slot->askers.push_back(task.request);
        task.making = slot;
        task.version = looked.version;
        return true;
    }

    // Hands what the making gave (nothing: it failed) to all who wait for
    // it, and keeps the copy.
    void finish_copy(CopyTask& task, const std::optional<PageView>& made) {
        std::vector<Request> askers;
        {
            std::lock_guard lock(mutex_);
            auto it = making_.find(Key{task.path, task.reduce, task.version});
            if (it != making_.end() && it->second == task.making) making_.erase(it);
            if (made && made->status == ViewStatus::unreadable) {
                // The file's content refused: those who ask next are told
                // at once, while the file stays as it is. Nothing else is
                // kept: a stop, a wait for memory or a failed read is not
                // the file's, and the next request tries again.
                if (failed_.size() >= 4096) failed_.clear();
                failed_[{task.path, task.reduce}] = made->stamp;
            }
            std::lock_guard making(task.making->mutex);
            askers = std::move(task.making->askers);
            task.making->askers.clear();
            task.making->coming.clear();
            task.making->ahead = false;
        }
        if (made && made->status == ViewStatus::dropped) {
            // Stopped as nobody wanted it; a request that came just after
            // has it made anew.
            for (auto& asker : askers)
                if (!asker->dropped()) submit(copy_task(task.path, task.reduce, std::move(asker)));
            return;
        }
        std::shared_ptr<const PageView> view;
        if (made && made->status == ViewStatus::ok) view = std::make_shared<const PageView>(*made);
        for (const auto& asker : askers) {
            if (asker->dropped()) continue;
            if (!made)
                asker->reply(PageImageAnswer::status(500));
            else if (!view)
                asker->reply(error_answer(made->status));
            else
                // The bytes stay in the view until the page has read them.
                asker->reply(std::move(
                    PageImageAnswer::bytes("image/jpeg", view, view->jpeg.data(), view->jpeg.size()).not_kept()));
        }
        // After the answers are on their way: the page need not wait for the disk.
        if (view) cache_.store(task.path, task.reduce, *view);
    }

    DisplayCache cache_;
    // The reduction last asked for: the next page's copy is made at it.
    std::atomic<unsigned> last_reduce_{0};
    std::mutex mutex_;  // guards what follows
    std::map<Key, std::shared_ptr<Making>> making_;
    // Read-ahead not begun, by page and reduction.
    std::map<std::pair<std::string, unsigned>, std::shared_ptr<std::atomic<bool>>> ahead_;
    // Copies that could not be made, by page and reduction: the page file's stamp then.
    std::map<std::pair<std::string, unsigned>, PageStamp> failed_;
    // Last, so that its threads end before what they use goes.
    PageWork work_;
};

}  // namespace

std::shared_ptr<platform::PageImageSource> make_page_image_source(std::filesystem::path folder,
                                                                  std::uint64_t capacity, std::size_t threads) {
    return std::make_shared<DisplaySource>(std::move(folder), capacity, threads);
}

}  // namespace quibbet
