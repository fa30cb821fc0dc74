// The launcher ends its waits through std::stop_callback. When a stop comes just as a wait ends, the
// callback still runs on the stopping thread while the waiting thread removes it, and the remover waits
// for the callback to finish. With GCC 12's libstdc++ on Windows that wait could lose its wake-up and
// hang for ever; the Windows build therefore has the standard library use the system's semaphores.

#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <stop_token>
#include <thread>

namespace launcher {
namespace {

// A wait that a stop ends, as the launcher's waits are made: the callback wakes the waiter, which then
// removes the callback at once, while the stopping thread may still be inside it.
void WaitUntilStopped(std::stop_source& stop) {
    std::mutex mutex;
    std::condition_variable woken;
    bool stopped = false;
    std::jthread stopper([&stop] { stop.request_stop(); });
    const std::stop_callback onStop(stop.get_token(), [&] {
        {
            const std::scoped_lock lock(mutex);
            stopped = true;
        }
        woken.notify_all();
    });
    std::unique_lock lock(mutex);
    woken.wait(lock, [&] { return stopped; });
}

TEST(StopCallbackTest, AStopThatComesAsTheWaitEndsNeverHoldsTheWaiter) {
    // Under Wine, without the system's semaphores, two runs in three hung within 1000 rounds.
    constexpr int kRounds = 2000;
    std::promise<void> allDone;
    auto done = allDone.get_future();
    // On a thread of its own, so that a hang fails this test instead of holding the whole program.
    std::thread rounds([promise = std::move(allDone)]() mutable {
        for (int round = 0; round < kRounds; ++round) {
            std::stop_source stop;
            WaitUntilStopped(stop);
        }
        promise.set_value();
    });
    if (done.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        rounds.detach();
        FAIL() << "a wait ended by a stop did not come back";
    }
    rounds.join();
}

} // namespace
} // namespace launcher
