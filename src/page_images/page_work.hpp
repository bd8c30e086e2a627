#pragma once
// The threads that read pages for the screen: a few of their own (half the
// processors make copies, one more reads pages' sizes beside them), so that
// however many pages the web view asks for, the program's other services
// keep their threads and the processors stay shared, and a page's size,
// which the page needs before it asks for a copy, never waits behind the
// copies. Jobs asked together run together, each on a thread of its own
// as far as the threads allow. Jobs run in the order that keeps the page
// waiting least:
//   - a job back from waiting for decode memory, once its memory is free;
//   - a page's size before a copy, a copy before one made ahead of its
//     request; within each, the one asked last first (the page shown now),
//     unless one has waited `patience`, which then goes first;
//   - a job nobody wants any more is dropped untried.
// A job whose decode memory is not free gives its thread to the next job
// rather than sit on it, and keeps its place among those waiting for
// memory (image::DecodeTurn).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quibbet {

class PageWork {
public:
    enum class Kind { info, copy, ahead };  // the order the queue is served in

    struct Job {
        Kind kind = Kind::copy;
        // False once nobody wants the job done: it is dropped untried. Also
        // asked before a job back from a wait for memory runs again.
        std::function<bool()> wanted;
        // The work; it may throw image::DecodeMemoryBusy, and then runs
        // again, from its start, once its memory is free. Anything else it
        // throws is its own failure and is dropped.
        std::function<void()> run;
        // When set, called (on a worker, outside the queue's lock) for a job
        // dropped as nobody wanted it any more.
        std::function<void()> dropped = {};
    };

    static constexpr std::chrono::seconds patience{10};

    // `threads` make copies at once (jobs of kind copy and ahead); jobs of
    // kind info run on those and on one thread more.
    explicit PageWork(std::size_t threads = default_threads());
    ~PageWork();  // drops the jobs queued and waits for those running
    PageWork(const PageWork&) = delete;
    PageWork& operator=(const PageWork&) = delete;

    void submit(Job job);

    // Half the processors, at least one.
    static std::size_t default_threads();

private:
    struct Entry;
    using Clock = std::chrono::steady_clock;
    void worker();
    // The next job to run, taken out of its list; null when there is none
    // now. Jobs nobody wants go to `unwanted`. The mutex is held.
    std::unique_ptr<Entry> next(std::list<std::unique_ptr<Entry>>& unwanted);

    const std::size_t max_copies_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable wake_;
    std::list<std::unique_ptr<Entry>> queue_;
    std::list<std::unique_ptr<Entry>> waiting_for_memory_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    std::size_t starting_ = 0;  // threads made that have not yet looked at the queue
    std::size_t copies_running_ = 0;
    std::uint64_t asked_ = 0;
    bool stopping_ = false;
};

}  // namespace quibbet
