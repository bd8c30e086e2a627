#pragma once
// One long-lived thread that runs a part of a page's work beside the job's
// own thread (starting a thread for each page costs a good part of what
// the overlap saves).
#include <functional>
#include <optional>

namespace quibbet::inference {

class HelperThread;

// The helper running one task. Waiting is required before the claim ends;
// the destructor waits too, so a task never outlives what it works on.
class HelperClaim {
public:
    explicit HelperClaim(HelperThread& helper) : helper_(&helper) {}
    HelperClaim(HelperClaim&& other) noexcept : helper_(other.helper_) { other.helper_ = nullptr; }
    HelperClaim(const HelperClaim&) = delete;
    HelperClaim& operator=(const HelperClaim&) = delete;
    HelperClaim& operator=(HelperClaim&&) = delete;
    ~HelperClaim();
    // Waits for the task to end and passes on its exception.
    void wait();
    // The same for a task the thread has begun; one it has not begun yet
    // is dropped, never to run, and the answer is false.
    bool wait_unless_unstarted();

private:
    HelperThread* helper_;
};

// Starts `task` on the process's helper thread; nothing (and nothing runs)
// when the helper is busy with another job's task or no thread can be had,
// so the caller then does the work itself.
std::optional<HelperClaim> run_on_helper(std::function<void()> task);

// Runs work(0) on the helper thread and work(1) on this one, both to the
// end; an exception from either is passed on. With the helper taken, or
// not yet running when this thread's part is done, both run here.
template <class Work>
void in_two_parts(const Work& work) {
    std::optional<HelperClaim> helper = run_on_helper([&] { work(0); });
    work(1);  // on a throw, the claim's end waits for the helper's part
    if (!helper || !helper->wait_unless_unstarted()) work(0);
}

}  // namespace quibbet::inference
