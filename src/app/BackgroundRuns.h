#pragma once

// Every page message is handled on a worker thread of its own as plain blocking code. This keeps
// count of those runs so that the launcher can wait for them before it ends, and hands a failure
// that leaves a run to the crash reporter.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace launcher::app {

class BackgroundRuns {
public:
    using FailureHandler = std::function<void(std::exception_ptr)>;

    explicit BackgroundRuns(FailureHandler onFailure);
    BackgroundRuns(const BackgroundRuns&) = delete;
    BackgroundRuns& operator=(const BackgroundRuns&) = delete;

    void Start(std::function<void()> work);
    // True once no run is left; false when the limit passed first.
    bool WaitForAll(std::chrono::milliseconds limit);
    int Active() const;

private:
    void Finished();

    FailureHandler onFailure_;
    mutable std::mutex mutex_;
    std::condition_variable allDone_;
    int active_ = 0;
};

} // namespace launcher::app
