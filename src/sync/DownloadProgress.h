#pragma once

// The data amounts of a file run for the page: bytes downloaded, the current speed, the time left once
// the total is known, and the share of a large file. Workers report as bytes arrive; at most one report
// per interval reaches the page (kind DOWNLOADPROGRESS, not logged), so a fast line does not flood it.
//
// The report is a JSON object in the message's text:
//   {"downloaded": bytes this run, "speed": bytes per second over the last seconds,
//    "handled": bytes of files done or under way, "total": bytes of the whole listing (0: unknown),
//    "remainingSeconds": estimate (-1: unknown),
//    "file": a large file under way or "", "fileDownloaded": its bytes, "fileSize": its size}
//
// Threading: every member may be called from any worker at once.

#include "net/ArchiveDownload.h"
#include "net/Download.h"
#include "ui/PhotinoWindow.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace launcher::sync {

class DownloadProgress {
public:
    using Clock = std::chrono::steady_clock;

    // A file counts as large, with a share of its own on the page, from this size on.
    static constexpr std::uint64_t kLargeFileSize = 16 * 1024 * 1024;

    DownloadProgress(ui::PhotinoWindow& window, std::uint64_t totalBytes,
                     std::chrono::milliseconds interval = std::chrono::milliseconds(200));

    // A file is done without a download (found equal), or its download ended.
    void FileHandled(std::uint64_t size);
    // Bytes of a download arrived (negative: bytes that were dropped to start over).
    void BytesArrived(const std::string& file, std::int64_t count);
    void FileSizeKnown(const std::string& file, std::uint64_t size);
    void FileEnded(const std::string& file);
    // Sends the last state, whatever the interval.
    void Finish();

private:
    struct LargeFile {
        std::uint64_t downloaded = 0;
        std::uint64_t size = 0;
    };

    void SendIfDue(std::unique_lock<std::mutex>& lock, bool force);
    std::string ReportText(Clock::time_point now);
    double Speed(Clock::time_point now) const;

    ui::PhotinoWindow& window_;
    const std::uint64_t totalBytes_;
    const std::chrono::milliseconds interval_;
    const Clock::time_point started_ = Clock::now();

    std::mutex mutex_;
    std::mutex sendMutex_; // reports leave in the order they were made
    std::int64_t downloaded_ = 0;
    std::uint64_t handled_ = 0;
    std::map<std::string, LargeFile> running_;
    std::deque<std::pair<Clock::time_point, std::int64_t>> samples_;
    Clock::time_point lastSent_{};
};

// Forwards one file's download to the run's progress.
class FileProgressObserver : public net::RetryLineObserver {
public:
    FileProgressObserver(DownloadProgress& progress, std::string file,
                         std::function<void(const std::string&)> sendLine);
    ~FileProgressObserver() override;
    void OnBytes(std::uint64_t count) override;
    void OnDiscarded(std::uint64_t count) override;
    void OnTotalSize(std::uint64_t size) override;

private:
    DownloadProgress& progress_;
    std::string file_;
};

} // namespace launcher::sync
