#include "ui/StopSignals.h"

#include <atomic>
#include <chrono>
#include <glib.h>
#include <gtest/gtest.h>
#include <string.h>
#include <thread>
#include <unistd.h>

namespace launcher::ui {
namespace {

// Runs the default main context on this thread until the condition holds (a generous bound).
bool IterateUntil(const std::function<bool()>& condition) {
    for (int attempt = 0; attempt < 3000 && !condition(); ++attempt) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

TEST(StopSignalsTest, EachStopSignalRunsTheHandlerOnTheContextsThread) {
    for (const int signal : stopSignals) {
        std::atomic<int> calls = 0;
        std::thread::id handlerThread;
        const StopSignalWatch watch([&] {
            handlerThread = std::this_thread::get_id();
            ++calls;
        });
        // Sent to the process from another thread, as the system does: any thread may take it.
        std::thread sender([signal] { kill(getpid(), signal); });
        sender.join();
        EXPECT_TRUE(IterateUntil([&] { return calls > 0; })) << strsignal(signal);
        EXPECT_EQ(handlerThread, std::this_thread::get_id()) << strsignal(signal);

        // A repeated request reaches the handler again.
        kill(getpid(), signal);
        EXPECT_TRUE(IterateUntil([&] { return calls > 1; })) << strsignal(signal);
    }
}

TEST(StopSignalsDeathTest, WithoutAWatchTheSignalsEndTheProcessAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : stopSignals) {
        EXPECT_EXIT(
            {
                {
                    const StopSignalWatch watch([] {});
                }
                kill(getpid(), signal);
                // A signal that is caught instead arrives at the context, which nobody runs.
                std::this_thread::sleep_for(std::chrono::seconds(30));
                std::exit(0);
            },
            testing::KilledBySignal(signal), "")
            << strsignal(signal);
    }
}

} // namespace
} // namespace launcher::ui
