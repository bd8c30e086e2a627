// The threads that read pages for the screen: how many, and in what order
// they take their jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/image.hpp"
#include "page_images/page_work.hpp"

namespace img = quibbet::image;
using quibbet::PageWork;
using namespace std::chrono_literals;

namespace {

// What the jobs did, in order.
struct Log {
    std::mutex mutex;
    std::vector<std::string> done;
    void add(const std::string& what) {
        std::lock_guard lock(mutex);
        done.push_back(what);
    }
    // Hands back a copy made under the lock, so a test can compare it while jobs on other threads
    // go on adding.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return done;
    }
    // Polls about once a millisecond for up to 10000 rounds, so ten seconds or a little more.
    // Running out of time is not reported here: the caller's own check of the log has to catch it.
    void wait_for(std::size_t count) {
        for (int i = 0; i < 10000 && get().size() < count; ++i) std::this_thread::sleep_for(1ms);
    }
};

}  // namespace

TEST(PageWork, TakesTheSizeFirstThenTheLatestCopyAndDropsWhatNobodyWants) {
    // One thread of copies and the one beside it for sizes, both held.
    PageWork work(1);
    Log log;
    std::promise<void> open_copies, open_sizes;
    std::atomic<int> started{0};
    // The futures are shared ones because the elements of an initializer list, the loop's binding
    // and the lambda each take a copy, which a plain future does not allow.
    for (auto [kind, gate] : {std::pair{PageWork::Kind::copy, open_copies.get_future().share()},
                              {PageWork::Kind::info, open_sizes.get_future().share()}}) {
        // Keeps its thread busy until the promise is set. The loop below waits for the count to
        // reach 1, then 2, so both threads are known to be held before the cases are queued.
        work.submit({kind, [] { return true; }, [&started, gate] {
                         ++started;
                         gate.wait();
                     }});
        while (started < (kind == PageWork::Kind::copy ? 1 : 2)) std::this_thread::sleep_for(1ms);
    }
    struct Case {
        const char* name;
        PageWork::Kind kind;
        bool wanted;
    };
    // Submitted in mixed order on purpose: the later of two sizes or two copies must come out
    // first, and "ahead", though submitted second, must come last.
    const Case cases[] = {
        {"copy 1", PageWork::Kind::copy, true},  {"ahead", PageWork::Kind::ahead, true},
        {"copy 2", PageWork::Kind::copy, true},  {"info 1", PageWork::Kind::info, true},
        {"dropped", PageWork::Kind::copy, false}, {"info 2", PageWork::Kind::info, true},
    };
    for (const Case& c : cases) {
        const std::string name = c.name;
        work.submit({c.kind, [wanted = c.wanted] { return wanted; }, [&log, name] { log.add(name); }});
    }
    // Sizes are let go while the copy thread is still held, so the two info entries are in the log
    // before a copy can add its own.
    open_sizes.set_value();
    log.wait_for(2);
    open_copies.set_value();
    log.wait_for(5);
    // Five entries are all that should come; the pause gives "dropped" time to show up if it were
    // run after all.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"info 2", "info 1", "copy 2", "copy 1", "ahead"}));
}

TEST(PageWork, AJobWaitingForMemoryGivesItsThreadToTheNext) {
    // The sums below assume that nothing else in the process holds decode memory.
    ASSERT_EQ(img::decode_memory_use().reserved, 0u);
    // Leaves 64 MiB free: the 256 MiB job has to wait, the 16 MiB job fits.
    auto held = img::reserve_decode_memory(img::decode_memory_limit - (64u << 20));
    PageWork work(1);
    Log log;
    work.submit({PageWork::Kind::copy, [] { return true; }, [&] {
                     auto memory = img::reserve_decode_memory(256u << 20);
                     log.add("large");
                 }});
    work.submit({PageWork::Kind::copy, [] { return true; }, [&] {
                     auto memory = img::reserve_decode_memory(16u << 20);
                     log.add("small");
                 }});
    log.wait_for(1);
    EXPECT_EQ(log.get(), std::vector<std::string>{"small"});
    // Assigning an empty reservation gives back the held memory, and the large job can then
    // finish.
    held = img::DecodeReservation();
    log.wait_for(2);
    EXPECT_EQ(log.get(), (std::vector<std::string>{"small", "large"}));
}

TEST(PageWork, MakesAtMostItsThreadsOfCopiesAtOnceAndReadsSizesBeside) {
    EXPECT_GE(PageWork::default_threads(), 1u);
    // hardware_concurrency may return 0 or 1; the bound is then 2, which still allows one thread.
    // With 8 cores the default may be at most 7.
    EXPECT_LT(PageWork::default_threads(), std::max(2u, std::thread::hardware_concurrency()));
    PageWork work(2);
    Log log;
    std::promise<void> open;
    auto gate = open.get_future().share();
    std::atomic<int> running{0}, most{0};
    auto copy = [&](const std::string& name) {
        work.submit({PageWork::Kind::copy, [] { return true; }, [&, name, gate] {
                         const int now = ++running;
                         int seen = most.load();
                         // Raises most to now unless another thread has already recorded as much.
                         // A failed exchange reloads seen, so the loop ends once seen is no longer
                         // below now.
                         while (now > seen && !most.compare_exchange_weak(seen, now)) {
                         }
                         // Logged before the wait, so two entries mean two copies are running and
                         // held at the gate.
                         log.add(name);
                         gate.wait();
                         --running;
                     }});
    };
    for (const char* name : {"copy 1", "copy 2", "copy 3"}) copy(name);
    log.wait_for(2);
    // Both threads of copies are taken: a page's size is read beside them.
    work.submit({PageWork::Kind::info, [] { return true; }, [&] { log.add("info"); }});
    log.wait_for(3);
    EXPECT_EQ(log.get().back(), "info");
    EXPECT_EQ(log.get().size(), 3u);
    open.set_value();
    log.wait_for(4);
    EXPECT_EQ(log.get().size(), 4u);
    EXPECT_EQ(most.load(), 2);
}

TEST(PageWork, JobsAskedTogetherRunOnAsManyThreadsAsItMayUse) {
    struct Case {
        const char* name;
        std::size_t threads;
        int burst;
        int together;  // how many of the burst run at once
    };
    const Case cases[] = {
        {"a burst within the limit runs all at once", 4, 3, 3},
        {"a burst past the limit fills it, the rest follow", 2, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Log log;
        std::mutex mutex;
        std::condition_variable changed;
        int running = 0, most = 0;
        bool gathered = false;
        // Built after the log, mutex and counters that its jobs refer to, so it is destroyed
        // before them.
        PageWork work(c.threads);
        // The pool has made one thread and sits idle on it.
        work.submit({PageWork::Kind::copy, [] { return true; }, [&] { log.add("first"); }});
        log.wait_for(1);
        std::this_thread::sleep_for(50ms);  // lets that thread go back to waiting
        for (int i = 0; i < c.burst; ++i)
            work.submit({PageWork::Kind::copy, [] { return true; }, [&] {
                             std::unique_lock lock(mutex);
                             most = std::max(most, ++running);
                             // Stays true once set. With 2 threads and a burst of 4, the first two
                             // jobs set it and the other two pass without waiting.
                             if (running == c.together) gathered = true;
                             changed.notify_all();
                             // Held until as many as may run at once are running.
                             changed.wait_for(lock, 20s, [&] { return gathered; });
                             --running;
                             // The log entry comes last and outside the lock, so a full log means
                             // that each job has already lowered running.
                             lock.unlock();
                             log.add("burst");
                         }});
        // The extra one is the "first" entry from the warm-up job.
        log.wait_for(1 + c.burst);
        std::lock_guard lock(mutex);
        EXPECT_TRUE(gathered);
        EXPECT_EQ(most, c.together);
        EXPECT_EQ(log.get().size(), 1u + c.burst);
    }
}
