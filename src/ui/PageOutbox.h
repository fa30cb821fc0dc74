#pragma once

// The texts on their way to the page.
//
// Senders on any thread add texts; they queue in the order of the adds. The window thread takes all
// queued texts at once as one batch and hands it to the page; while a batch is on its way, new texts
// wait for the next one, so at most one batch is on its way at a time and batches grow with the load.
// Only while open does the outbox take texts: before the window exists and once it has closed, texts
// are refused, and closing drops what is still queued.

#include <mutex>
#include <string>
#include <vector>

namespace launcher::ui {

class PageOutbox {
public:
    enum class Added {
        Refused,     // closed; the text was dropped
        Queued,      // a batch is on its way or due; the text goes with the next one
        StartsBatch, // nothing was on its way: the caller has the window thread take a batch
    };

    // Any thread.
    Added Add(std::string text);

    // Window thread: takes every queued text as the batch now on its way. An empty batch means that
    // nothing is on its way any more, and the next add starts a batch again.
    std::vector<std::string> TakeBatch();

    void Open();
    // Refuses texts from now on and drops the queued ones.
    void Close();
    bool IsOpen() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    bool open_ = false;
    // A batch is due or on its way.
    bool busy_ = false;
};

} // namespace launcher::ui
