/*
 * Gathers the progress of a run's downloads under one mutex and sends it to the window as a
 * DOWNLOADPROGRESS message, at most once per interval unless forced. Each FileProgressObserver
 * passes one file's arriving and discarded bytes and its total size on to the shared
 * DownloadProgress, and removes the file's entry when it is destroyed. Speed comes from a short
 * history of byte counts, while the time left is estimated from handled bytes against the total.
 * Only files of at least kLargeFileSize are tracked by name, and the report shows the largest of
 * them.
 */
#include "sync/DownloadProgress.h"

#include "common/JsonRecords.h"
#include "protocol/PhotinoMessage.h"

#include <algorithm>

namespace launcher::sync {

namespace {
// The speed is the amount of the last seconds, so it follows the line as it changes.
constexpr auto kSpeedWindow = std::chrono::seconds(3);
// Before this much of the run has passed, no time left is guessed.
constexpr auto kEstimateAfter = std::chrono::seconds(1);
} // namespace

DownloadProgress::DownloadProgress(ui::PhotinoWindow& window, std::uint64_t totalBytes,
                                   std::chrono::milliseconds interval)
    : window_(window), totalBytes_(totalBytes), interval_(interval) {}

void DownloadProgress::FileHandled(std::uint64_t size) {
    std::unique_lock lock(mutex_);
    handled_ += size;
    SendIfDue(lock, false);
}

void DownloadProgress::BytesArrived(const std::string& file, std::int64_t count) {
    std::unique_lock lock(mutex_);
    // count is negative for discarded bytes, so the sum can fall below zero; the report clamps it
    // at 0.
    downloaded_ += count;
    // Only files that FileSizeKnown registered as large have an entry; bytes of other files count
    // only in the total.
    if (const auto found = running_.find(file); found != running_.end()) {
        found->second.downloaded = static_cast<std::uint64_t>(
            std::max<std::int64_t>(0, static_cast<std::int64_t>(found->second.downloaded) + count));
    }
    SendIfDue(lock, false);
}

void DownloadProgress::FileSizeKnown(const std::string& file, std::uint64_t size) {
    // Small files never enter running_, and the lock is not needed to decide that.
    if (size < kLargeFileSize) {
        return;
    }
    const std::scoped_lock lock(mutex_);
    running_[file].size = size;
}

void DownloadProgress::FileEnded(const std::string& file) {
    const std::scoped_lock lock(mutex_);
    running_.erase(file);
}

void DownloadProgress::Finish() {
    std::unique_lock lock(mutex_);
    // Clearing the running files first makes the final, forced report name no file.
    running_.clear();
    SendIfDue(lock, true);
}

void DownloadProgress::SendIfDue(std::unique_lock<std::mutex>& lock, bool force) {
    const auto now = Clock::now();
    // A sample is taken on every call, even when nothing is sent, so the speed window stays
    // filled.
    samples_.emplace_back(now, downloaded_);
    // Drops the oldest sample only while the next one is also at least the window old. With
    // samples at 1 s, 2 s and 4.2 s, the one at 1 s goes, and the speed covers 2.2 s.
    while (samples_.size() > 2 && now - samples_[1].first >= kSpeedWindow) {
        samples_.pop_front();
    }
    if (!force && now - lastSent_ < interval_) {
        return;
    }
    lastSent_ = now;
    const std::string text = ReportText(now);
    // The page's queue keeps the order of sends; the send lock keeps reports in the order they were
    // made, and the state lock is not held while the window takes the message.
    const std::scoped_lock sending(sendMutex_);
    lock.unlock();
    protocol::SendUnlogged(window_,
                           protocol::TextMessage(protocol::PhotinoMessageType::DOWNLOADPROGRESS, text));
}

double DownloadProgress::Speed(Clock::time_point now) const {
    if (samples_.size() < 2) {
        return 0;
    }
    const auto& [since, bytesThen] = samples_.front();
    const double seconds = std::chrono::duration<double>(now - since).count();
    return seconds > 0 ? static_cast<double>(downloaded_ - bytesThen) / seconds : 0;
}

std::string DownloadProgress::ReportText(Clock::time_point now) {
    nlohmann::json report;
    report["downloaded"] = std::max<std::int64_t>(0, downloaded_);
    report["speed"] = static_cast<std::int64_t>(std::max(0.0, Speed(now)));
    report["handled"] = handled_;
    report["total"] = totalBytes_;
    const double elapsed = std::chrono::duration<double>(now - started_).count();
    std::int64_t remaining = -1;
    // For example, 25 MB of 100 MB handled after 10 s gives 2.5 MB/s, which leaves 30 s. The
    // one-second minimum and handled_ > 0 keep elapsed and rate above zero. -1 means no estimate.
    if (totalBytes_ > 0 && handled_ > 0 && now - started_ >= kEstimateAfter) {
        const double rate = static_cast<double>(handled_) / elapsed;
        remaining = static_cast<std::int64_t>(
            static_cast<double>(totalBytes_ - std::min(handled_, totalBytes_)) / rate);
    }
    report["remainingSeconds"] = remaining;
    const auto largest = std::max_element(running_.begin(), running_.end(), [](const auto& a, const auto& b) {
        return a.second.size < b.second.size;
    });
    const bool showsFile = largest != running_.end() && largest->second.size >= kLargeFileSize;
    report["file"] = showsFile ? largest->first : std::string();
    report["fileDownloaded"] = showsFile ? largest->second.downloaded : 0;
    report["fileSize"] = showsFile ? largest->second.size : 0;
    // The file's name may come from outside and need not be UTF-8.
    return json::WriteCompact(report);
}

FileProgressObserver::FileProgressObserver(DownloadProgress& progress, std::string file,
                                           std::function<void(const std::string&)> sendLine)
    : RetryLineObserver(file, std::move(sendLine)), progress_(progress), file_(std::move(file)) {}

// Ending the observer ends the file's entry, whether the download succeeded or not.
FileProgressObserver::~FileProgressObserver() {
    progress_.FileEnded(file_);
}

void FileProgressObserver::OnBytes(std::uint64_t count) {
    progress_.BytesArrived(file_, static_cast<std::int64_t>(count));
}

void FileProgressObserver::OnDiscarded(std::uint64_t count) {
    progress_.BytesArrived(file_, -static_cast<std::int64_t>(count));
}

void FileProgressObserver::OnTotalSize(std::uint64_t size) {
    progress_.FileSizeKnown(file_, size);
}

} // namespace launcher::sync
