/*
 * Runs each piece of work on its own detached thread and counts the runs under one mutex. Finished
 * lowers the count and wakes WaitForAll, which waits for zero. A failure thrown by a run goes to
 * the handler given at construction, and the run still counts as finished after that.
 */
#include "app/BackgroundRuns.h"

#include <thread>

namespace launcher::app {

BackgroundRuns::BackgroundRuns(FailureHandler onFailure) : onFailure_(std::move(onFailure)) {}

void BackgroundRuns::Start(std::function<void()> work) {
    {
        const std::scoped_lock lock(mutex_);
        ++active_;
    }
    try {
        // The lambda holds this, so the object must outlive every run it started.
        std::thread([this, work = std::move(work)] {
            try {
                work();
            } catch (...) {
                onFailure_(std::current_exception());
            }
            Finished();
        }).detach();
    } catch (...) {
        // No thread, no run: the count must not wait for one that never started.
        Finished();
        throw;
    }
}

void BackgroundRuns::Finished() {
    const std::scoped_lock lock(mutex_);
    --active_;
    allDone_.notify_all();
}

bool BackgroundRuns::WaitForAll(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return allDone_.wait_for(lock, limit, [this] { return active_ == 0; });
}

int BackgroundRuns::Active() const {
    const std::scoped_lock lock(mutex_);
    return active_;
}

} // namespace launcher::app
