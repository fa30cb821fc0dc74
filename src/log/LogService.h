#pragma once

// "log.txt": every message to and from the page, one timestamped entry each.
//
// Threading: Write may be called from any thread; one process-wide lock keeps entries whole and is
// shared by every instance. Dispose takes the same lock, so it never cuts an entry, and a Write after
// Dispose writes nothing.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace launcher {

class LogService {
public:
    // Creates the file, emptying an old one. Throws std::system_error when it cannot be opened.
    explicit LogService(const std::filesystem::path& logPath);
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Appends "<timestamp> [category] text" and a line break; bytes of the text that are not UTF-8 are
    // written as U+FFFD. Entries are buffered, not flushed.
    void Write(std::string_view category, std::string_view text);
    // Flushes and closes the file; later writes do nothing.
    void Dispose();

    // Local time in the round-trip form: 2026-12-15T04:49:11.1234567+01:00
    static std::string FormatTimestamp(std::chrono::system_clock::time_point when);

    // The process-wide log that the send operation writes to; null when there is none.
    static std::shared_ptr<LogService> Current();
    static void SetCurrent(std::shared_ptr<LogService> log);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    std::unique_ptr<std::FILE, FileCloser> file_;
    bool disposed_ = false;
};

} // namespace launcher
