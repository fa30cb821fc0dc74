/*
 * Tasks posted from any thread wait in a deque under the mutex, and each successful Post schedules
 * one idle source on GLib's default main context that runs the oldest waiting task. Accept opens
 * the queue. StopAndDrain closes it and runs the remaining tasks in place, so idle sources still
 * pending later find an empty deque.
 */
#include "ui/WindowTaskQueue.h"

#include "ui/GLibPointers.h"

#include <exception>
#include <glib.h>

namespace launcher::ui {

bool WindowTaskQueue::Post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        if (!accepting_) {
            return false;
        }
        tasks_.push_back(std::move(task));
    }
    // Scheduled after the lock is released. The source holds its own shared_ptr, released by the
    // destroy notify, which keeps the queue alive while it waits. shared_from_this requires the
    // queue to be owned by a shared_ptr.
    g_idle_add_full(G_PRIORITY_DEFAULT, &WindowTaskQueue::RunOldest, ShareAsUserData(shared_from_this()),
                    [](gpointer data) { ReclaimUserData<WindowTaskQueue>(data); });
    return true;
}

void WindowTaskQueue::Accept() {
    const std::lock_guard lock(mutex_);
    accepting_ = true;
}

void WindowTaskQueue::StopAndDrain() {
    {
        const std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    while (RunNext()) {
    }
}

bool WindowTaskQueue::RunNext() {
    std::function<void()> task;
    {
        const std::lock_guard lock(mutex_);
        if (tasks_.empty()) {
            return false;
        }
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    // The task runs outside the lock, so it may Post further tasks.
    task();
    return true;
}

gboolean WindowTaskQueue::RunOldest(gpointer data) noexcept {
    // Callers receive the failures of their calls through their futures; what is left cannot travel
    // through the main loop.
    try {
        (*static_cast<std::shared_ptr<WindowTaskQueue>*>(data))->RunNext();
    } catch (...) {
        std::terminate();
    }
    // Each source runs at most one task.
    return G_SOURCE_REMOVE;
}

} // namespace launcher::ui
