#include "update/ProtectedBinaries.h"

#include "protocol/PhotinoMessage.h"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

namespace launcher::update {

namespace fs = std::filesystem;

namespace {

#if defined(_WIN32)
constexpr std::array<std::string_view, 3> kProtectedBinaries{"RODazuvavi.exe", "Photino.Native.dll",
                                                             "WebView2Loader.dll"};
constexpr std::string_view kLauncherExecutable = "RODazuvavi.exe";
#elif defined(__linux__) || defined(__APPLE__)
constexpr std::array<std::string_view, 3> kProtectedBinaries{"RODazuvavi", "RODazuvavi.dll",
                                                             "Photino.Native.so"};
constexpr std::string_view kLauncherExecutable = "RODazuvavi";
#else
constexpr std::array<std::string_view, 0> kProtectedBinaries{};
constexpr std::string_view kLauncherExecutable = "RODazuvavi";
#endif

// A file, or a symbolic link (which is moved itself, not what it leads to).
bool IsFileToMove(const fs::path& path) {
    std::error_code error;
    const auto status = fs::symlink_status(path, error);
    return !error && fs::exists(status) && !fs::is_directory(status);
}

// The second name of a backup that a later move of the same run replaces.
fs::path KeptCopyName(const fs::path& backup) {
    return backup.parent_path() / ("." + backup.filename().string() + ".rollback");
}

} // namespace

std::span<const std::string_view> ProtectedBinaryNames() {
    return kProtectedBinaries;
}

std::string_view LauncherExecutableName() {
    return kLauncherExecutable;
}

fs::path BackupNameOf(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return path.parent_path() / ((dot == std::string::npos ? name : name.substr(0, dot)) + ".bak");
}

std::optional<MovedBinary> BackupProtectedBinary(const fs::path& path, ui::PhotinoWindow& window) {
    if (!IsFileToMove(path)) {
        return std::nullopt;
    }
    MovedBinary move{path, BackupNameOf(path)};
    std::error_code error;
    fs::rename(move.original, move.backup, error);
    if (error) {
        protocol::SendLine(window,
                           "Warnung: Konnte " + path.string() + " nicht verschieben: " + error.message());
        return std::nullopt;
    }
    return move;
}

UpdateBackups::~UpdateBackups() {
    for (const auto& kept : keptCopies_) {
        std::error_code ignored;
        fs::remove(kept, ignored);
    }
}

void UpdateBackups::Backup(const fs::path& path) {
    if (IsFileToMove(path)) {
        KeepBackupAboutToBeReplaced(BackupNameOf(path));
    }
    if (auto move = BackupProtectedBinary(path, window_)) {
        moved_.push_back(std::move(*move));
    }
}

void UpdateBackups::KeepBackupAboutToBeReplaced(const fs::path& backup) {
    const auto earlier = std::find_if(moved_.begin(), moved_.end(),
                                      [&](const MovedBinary& move) { return move.backup == backup; });
    if (earlier == moved_.end()) {
        return;
    }
    const fs::path kept = KeptCopyName(backup);
    std::error_code error;
    fs::remove(kept, error);
    fs::create_hard_link(backup, kept, error);
    if (error) {
        // Without a second name the earlier file is lost once replaced, as without a rollback.
        moved_.erase(earlier);
        return;
    }
    keptCopies_.push_back(kept);
    earlier->backup = kept;
}

void UpdateBackups::RestoreAll() {
    for (auto move = moved_.rbegin(); move != moved_.rend(); ++move) {
        std::error_code error;
        fs::rename(move->backup, move->original, error);
        if (error) {
            protocol::SendLine(window_, "Warnung: Konnte " + move->backup.string() + " nicht zurück nach " +
                                            move->original.string() + " verschieben: " + error.message());
        }
    }
    moved_.clear();
}

} // namespace launcher::update
