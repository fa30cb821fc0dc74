#pragma once

// The one dispatch onto the window thread: the thread that runs GLib's default main context.
//
// Threading: Post may be called from any thread. Each posted task adds one idle source to the default
// main context; the source runs the oldest task, so tasks run one after the other in the order they
// were taken, on the thread that runs the context. Accept and StopAndDrain are called on that thread.
// Idle sources keep the queue alive, so one that fires after its owner is gone finds an empty queue.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace launcher::ui {

class WindowTaskQueue : public std::enable_shared_from_this<WindowTaskQueue> {
public:
    // False while the queue does not accept tasks (before Accept, after StopAndDrain); the task was
    // not taken then. A task must not throw: nothing could receive its failure.
    bool Post(std::function<void()> task);

    // Takes tasks from now on.
    void Accept();

    // Stops taking tasks and runs the ones already taken.
    void StopAndDrain();

private:
    // The idle source's callback (a gboolean with a gpointer).
    static int RunOldest(void* data) noexcept;
    bool RunNext();

    std::mutex mutex_;
    std::deque<std::function<void()>> tasks_;
    bool accepting_ = false;
};

} // namespace launcher::ui
