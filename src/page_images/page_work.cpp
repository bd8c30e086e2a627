#include "page_images/page_work.hpp"

#include <algorithm>
#include <utility>

#include "image/image.hpp"

namespace quibbet {

struct PageWork::Entry {
    Job job;
    Clock::time_point queued;
    std::uint64_t order = 0;
    image::DecodeTurn turn;
};

namespace {

// How often jobs waiting for decode memory are looked at while nothing
// else wakes the workers (memory given back by a decode of another kind).
constexpr std::chrono::milliseconds memory_poll{20};

}  // namespace

std::size_t PageWork::default_threads() { return std::max(1u, std::thread::hardware_concurrency() / 2); }

PageWork::PageWork(std::size_t threads) : max_copies_(std::max<std::size_t>(threads, 1)) {}

PageWork::~PageWork() {
    std::list<std::unique_ptr<Entry>> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.splice(dropped.end(), queue_);
        dropped.splice(dropped.end(), waiting_for_memory_);
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void PageWork::submit(Job job) {
    auto entry = std::make_unique<Entry>();
    entry->job = std::move(job);
    entry->queued = Clock::now();
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    entry->order = asked_++;
    queue_.push_back(std::move(entry));
    // Jobs that come together run together: each job queued has a thread
    // that is idle or starting, or a new one while the limit allows. A
    // thread that is busy may stay so for as long as a copy takes.
    if (queue_.size() > idle_ + starting_ && threads_.size() < max_copies_ + 1) {
        threads_.emplace_back([this] { worker(); });
        ++starting_;  // the thread looks only once the lock is let go
    }
    if (idle_ > 0) wake_.notify_one();
}

std::unique_ptr<PageWork::Entry> PageWork::next(std::list<std::unique_ptr<Entry>>& unwanted) {
    auto take = [&](std::list<std::unique_ptr<Entry>>& list, std::list<std::unique_ptr<Entry>>::iterator it) {
        auto entry = std::move(*it);
        list.erase(it);
        return entry;
    };
    // Only a page's size may run beside as many copies as may run at once.
    const bool copies_full = copies_running_ >= max_copies_;
    for (auto it = waiting_for_memory_.begin(); it != waiting_for_memory_.end();) {
        if (!(*it)->job.wanted()) {
            unwanted.push_back(std::move(*it));
            it = waiting_for_memory_.erase(it);
        } else if (!copies_full && (*it)->turn.ready()) {
            return take(waiting_for_memory_, it);
        } else {
            ++it;
        }
    }
    const auto overdue = Clock::now() - patience;
    auto best = queue_.end();
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (!(*it)->job.wanted()) {
            unwanted.push_back(std::move(*it));
            it = queue_.erase(it);
            continue;
        }
        const Entry& e = **it;
        if (copies_full && e.job.kind != Kind::info) {
            ++it;
            continue;
        }
        if (best == queue_.end()) {
            best = it;
        } else {
            const Entry& b = **best;
            const bool late = e.queued <= overdue, best_late = b.queued <= overdue;
            // The queue is in the order asked: a later entry wins only by
            // its kind or by being asked later, never when one is overdue.
            if (!best_late && (late || e.job.kind < b.job.kind || (e.job.kind == b.job.kind && e.order > b.order)))
                best = it;
        }
        ++it;
    }
    return best == queue_.end() ? nullptr : take(queue_, best);
}

void PageWork::worker() {
    std::unique_lock lock(mutex_);
    --starting_;
    std::list<std::unique_ptr<Entry>> unwanted;
    while (!stopping_) {
        auto entry = next(unwanted);
        if (!unwanted.empty()) {
            // Told, and their state let go of, outside the lock.
            lock.unlock();
            for (auto& gone : unwanted)
                if (gone->job.dropped) gone->job.dropped();
            unwanted.clear();
            lock.lock();
            if (!entry) continue;  // jobs may have come meanwhile
        }
        if (!entry) {
            ++idle_;
            if (waiting_for_memory_.empty())
                wake_.wait(lock);
            else
                wake_.wait_for(lock, memory_poll);
            --idle_;
            continue;
        }
        const bool copy = entry->job.kind != Kind::info;
        if (copy) ++copies_running_;
        lock.unlock();
        bool busy = false;
        {
            image::DecodeTurn::Running running(entry->turn);
            try {
                entry->job.run();
            } catch (const image::DecodeMemoryBusy&) {
                busy = true;
            } catch (...) {
                // The job's own failure, which it answers itself.
            }
        }
        if (!busy) entry.reset();  // its state goes outside the lock
        lock.lock();
        if (copy) --copies_running_;
        if (busy && !stopping_) waiting_for_memory_.push_back(std::move(entry));
        // A job done may have given memory back that others wait for, or
        // left room for a copy.
        if ((!waiting_for_memory_.empty() || !queue_.empty()) && idle_ > 0) wake_.notify_all();
        if (entry) {
            lock.unlock();
            entry.reset();
            lock.lock();
        }
    }
}

}  // namespace quibbet
