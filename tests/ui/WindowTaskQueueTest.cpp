/*
 * Checks a queue through which any thread posts tasks that run on the thread iterating the default
 * GLib main context. Posts are refused before Accept and after StopAndDrain, tasks keep each
 * sender's order, StopAndDrain runs the tasks it has already taken at once, and a posted task
 * still runs after the owner drops its shared pointer. The test's own thread stands in for the
 * window thread by iterating the context itself. Record logs each task's entry and thread under a
 * mutex, since sender threads and the context's thread may reach the log together.
 */
#include "ui/WindowTaskQueue.h"

#include <atomic>
#include <chrono>
#include <glib.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace launcher::ui {
namespace {

// The queue with the default main context run on the test's thread, which plays the window thread.
class WindowTaskQueueTest : public testing::Test {
protected:
    // Runs the context until the condition holds (a generous bound).
    bool RunUntil(const std::function<bool()>& condition) {
        // Up to 3000 rounds with a 10 ms sleep each give at least 30 seconds before the condition
        // is given up. Each round first dispatches every source that is ready, because
        // g_main_context_iteration with FALSE never blocks.
        for (int attempt = 0; attempt < 3000 && !condition(); ++attempt) {
            while (g_main_context_iteration(nullptr, FALSE)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return condition();
    }
    // Dispatches only what is ready now and never waits, so a test can check afterwards that
    // nothing more has run.
    void RunPending() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    void Record(const std::string& entry) {
        const std::lock_guard lock(mutex);
        ran.push_back(entry);
        threads.push_back(std::this_thread::get_id());
    }
    // Returns a copy taken under the lock, so a caller can read it while sender threads still
    // append.
    std::vector<std::string> Ran() {
        const std::lock_guard lock(mutex);
        return ran;
    }

    // Held by shared pointer so that a test can drop its own reference while posted tasks are
    // still waiting.
    std::shared_ptr<WindowTaskQueue> queue = std::make_shared<WindowTaskQueue>();
    std::mutex mutex;
    std::vector<std::string> ran;
    std::vector<std::thread::id> threads;
};

TEST_F(WindowTaskQueueTest, TakesNoTaskBeforeAcceptAndAfterStop) {
    EXPECT_FALSE(queue->Post([this] { Record("before"); }));
    queue->Accept();
    queue->StopAndDrain();
    EXPECT_FALSE(queue->Post([this] { Record("after"); }));
    RunPending();
    EXPECT_TRUE(Ran().empty());
}

TEST_F(WindowTaskQueueTest, TasksFromSeveralThreadsRunOnTheContextsThreadInTheOrderOfEachSender) {
    queue->Accept();
    constexpr int perSender = 200;
    const std::vector<std::string> senders = {"a", "b", "c"};
    std::vector<std::thread> sending;
    for (const auto& name : senders) {
        sending.emplace_back([this, name] {
            for (int index = 0; index < perSender; ++index) {
                EXPECT_TRUE(queue->Post([this, entry = name + std::to_string(index)] { Record(entry); }));
            }
        });
    }
    // Waits for all 600 entries (3 senders times 200) before joining, so the senders post while
    // the context dispatches.
    const auto allRan = [&] { return Ran().size() == senders.size() * perSender; };
    EXPECT_TRUE(RunUntil(allRan));
    for (auto& thread : sending) {
        thread.join();
    }
    RunPending();
    // Only the order within each sender is checked, because tasks of different senders may
    // interleave. The prefixes a, b and c never match one another.
    for (const auto& name : senders) {
        std::vector<std::string> expected;
        for (int index = 0; index < perSender; ++index) {
            expected.push_back(name + std::to_string(index));
        }
        std::vector<std::string> fromSender;
        for (const auto& entry : Ran()) {
            if (entry.starts_with(name)) {
                fromSender.push_back(entry);
            }
        }
        EXPECT_EQ(fromSender, expected);
    }
    // Every task must have run on the test's thread, which is the one iterating the context.
    for (const auto thread : threads) {
        EXPECT_EQ(thread, std::this_thread::get_id());
    }
}

TEST_F(WindowTaskQueueTest, StopRunsTheTasksAlreadyTakenOnceEach) {
    queue->Accept();
    ASSERT_TRUE(queue->Post([this] { Record("first"); }));
    ASSERT_TRUE(queue->Post([this] { Record("second"); }));
    queue->StopAndDrain();
    // StopAndDrain ran both tasks itself, in posting order, before the context was iterated even
    // once.
    EXPECT_EQ(Ran(), (std::vector<std::string>{"first", "second"}));
    // The idle sources of the drained tasks still fire; they find the queue empty.
    RunPending();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(WindowTaskQueueTest, APostedTaskOutlivesTheOwnersReference) {
    queue->Accept();
    ASSERT_TRUE(queue->Post([this] { Record("late"); }));
    // The test drops its reference before the context runs, yet the task still runs once the
    // context is iterated.
    queue.reset();
    RunPending();
    EXPECT_EQ(Ran(), (std::vector<std::string>{"late"}));
}

} // namespace
} // namespace launcher::ui
