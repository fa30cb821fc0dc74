/*
 * Writes timestamped, categorized entries to one log file and holds a process-wide current log.
 * Write and Dispose take a lock shared by every instance, so entries do not interleave and
 * disposal does not run during a write. After Dispose, writes are dropped without error. The file
 * is fully buffered and is closed, and so flushed, by Dispose, which the destructor also calls;
 * Current and SetCurrent exchange the shared instance under a lock of their own.
 */
#include "log/LogService.h"

#include "common/Text.h"
#include "platform/Files.h"
#include "platform/LocalTime.h"
#include "platform/PathText.h"

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

namespace launcher {

namespace {
// Shared by every instance: entries of all writers reach the file one at a time.
std::mutex& EntryLock() {
    // A function-local static is created on first use, so it does not depend on the order in which
    // globals of different files are initialized.
    static std::mutex lock;
    return lock;
}

std::mutex currentLogLock;
std::shared_ptr<LogService> currentLog;

constexpr std::size_t kFileBufferSize = 4096;

} // namespace

LogService::LogService(const std::filesystem::path& logPath) {
    // Not inherited: programs the launcher starts must not hold the log open.
    file_.reset(platform::OpenForWritingNotInherited(logPath));
    if (!file_) {
        throw std::system_error(errno, std::generic_category(),
                                "Die Logdatei '" + platform::Utf8FromPath(logPath) +
                                    "' kann nicht angelegt werden");
    }
    // Full buffering with 4096 bytes means entries reach the disk in blocks or at close, not line
    // by line.
    std::setvbuf(file_.get(), nullptr, _IOFBF, kFileBufferSize);
}

LogService::~LogService() {
    Dispose();
}

void LogService::Write(std::string_view category, std::string_view text) {
    const std::scoped_lock lock(EntryLock());
    // Checked under the lock, so a write after Dispose never touches the closed file.
    if (disposed_) {
        return;
    }
    std::string entry = FormatTimestamp(std::chrono::system_clock::now());
    // The log is a UTF-8 file; a page's text can arrive with bytes that are not UTF-8.
    entry.append(" [").append(category).append("] ").append(ValidUtf8(text)).append(platform::LineBreak());
    // A short write throws with errno, and the entry may then be only partly in the file.
    if (std::fwrite(entry.data(), 1, entry.size(), file_.get()) != entry.size()) {
        throw std::system_error(errno, std::generic_category(),
                                "In die Logdatei kann nicht geschrieben werden");
    }
}

void LogService::Dispose() {
    const std::scoped_lock lock(EntryLock());
    if (disposed_) {
        return;
    }
    disposed_ = true;
    file_.reset(); // fclose flushes
}

std::string LogService::FormatTimestamp(std::chrono::system_clock::time_point when) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
    // Ticks are 100-nanosecond units of the fraction of a second, printed with seven digits: half
    // a second gives 5000000, shown as ".5000000".
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(when - seconds).count() / 100;
    const platform::LocalTime clock = platform::LocalTimeAt(seconds);
    const std::tm& local = clock.fields;
    // The offset in seconds becomes minutes and is split into a sign, hours and minutes; -330
    // minutes prints "-05:30".
    const long offsetMinutes = static_cast<long>(clock.offsetFromUtc.count() / 60);
    const char sign = offsetMinutes < 0 ? '-' : '+';
    const long absoluteOffset = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    // snprintf truncates to the 96 bytes instead of writing past them.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%07lld%c%02ld:%02ld",
                  local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<long long>(ticks), sign, absoluteOffset / 60,
                  absoluteOffset % 60);
    return text;
}

std::shared_ptr<LogService> LogService::Current() {
    // The lock guards only the pointer; the returned shared_ptr keeps its instance alive even
    // after SetCurrent replaces it.
    const std::scoped_lock lock(currentLogLock);
    return currentLog;
}

void LogService::SetCurrent(std::shared_ptr<LogService> log) {
    const std::scoped_lock lock(currentLogLock);
    currentLog = std::move(log);
}

} // namespace launcher
