/*
 * Keeps a mutex-guarded text queue with two flags: open_ gates adds, and busy_ marks a batch as
 * due, so that only the add which finds busy_ clear reports StartsBatch.
 */
#include "ui/PageOutbox.h"

#include <utility>

namespace launcher::ui {

PageOutbox::Added PageOutbox::Add(std::string text) {
    const std::lock_guard lock(mutex_);
    if (!open_) {
        return Added::Refused;
    }
    texts_.push_back(std::move(text));
    if (busy_) {
        return Added::Queued;
    }
    busy_ = true;
    return Added::StartsBatch;
}

std::vector<std::string> PageOutbox::TakeBatch() {
    const std::lock_guard lock(mutex_);
    std::vector<std::string> batch;
    batch.swap(texts_);
    // A non-empty batch keeps busy_ set, so adds made while it is out only queue, until a take
    // finds nothing.
    busy_ = !batch.empty();
    return batch;
}

void PageOutbox::Open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
}

void PageOutbox::Close() {
    const std::lock_guard lock(mutex_);
    open_ = false;
    texts_.clear();
    busy_ = false;
}

bool PageOutbox::IsOpen() const {
    const std::lock_guard lock(mutex_);
    return open_;
}

} // namespace launcher::ui
