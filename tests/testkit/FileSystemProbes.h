#pragma once

// Small helpers for tests of code that writes files.

#include "platform/PathText.h"
#include "testkit/TempFolder.h"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <vector>

namespace launcher::testkit {

// The names directly inside a folder.
inline std::set<std::string> Entries(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.insert(platform::Utf8FromPath(entry.path().filename()));
    }
    return names;
}

// Every file below the folder by its relative path, with its content; the folders named in `skip`
// (directly below the root) are left out.
inline std::map<std::string, std::string> FilesBelow(const std::filesystem::path& root,
                                                     const std::vector<std::string>& skip = {}) {
    std::map<std::string, std::string> files;
    for (auto entry = std::filesystem::recursive_directory_iterator(root);
         entry != std::filesystem::recursive_directory_iterator(); ++entry) {
        const auto relative = std::filesystem::relative(entry->path(), root);
        if (entry.depth() == 0 && std::ranges::find(skip, relative.string()) != skip.end()) {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_regular_file()) {
            files.emplace(relative.string(), ReadWholeFile(entry->path()));
        }
    }
    return files;
}

// Whether this process may make symbolic links (Windows lets only some users, and Wine's C++ library none);
// tests that plant links skip with this text when it may not.
inline bool CanMakeSymbolicLinks() {
    static const bool can = [] {
        const TempFolder folder;
        std::error_code error;
        std::filesystem::create_directory_symlink(folder.Path(), folder / "probe", error);
        return !error;
    }();
    return can;
}
constexpr const char* kNoSymbolicLinks = "this process may not make symbolic links here";

// A folder to work in, and outside it one file of the player's that nothing done in the folder may
// change or join.
struct FolderWithVictimOutside {
    TempFolder folder;
    TempFolder outside;
    std::filesystem::path victim = outside / "victim.txt";

    FolderWithVictimOutside() { outside.WriteFile("victim.txt", "des Spielers"); }
    // Every file outside with its content; Untouched() when nothing happened there.
    std::map<std::string, std::string> Outside() const { return FilesBelow(outside.Path()); }
    static std::map<std::string, std::string> Untouched() { return {{"victim.txt", "des Spielers"}}; }
};

// Writes beyond bytes fail with EFBIG while it lives; works for root too, unlike permissions. Windows
// has no such limit: there kAvailable is false, and making one is a fault of the test.
#ifdef _WIN32
class FileSizeLimit {
public:
    static constexpr bool kAvailable = false;
    static constexpr const char* kUnavailable = "Windows cannot limit the size of the files a process writes";
    explicit FileSizeLimit(std::uint64_t) { throw std::logic_error(kUnavailable); }
};
#else
class FileSizeLimit {
public:
    static constexpr bool kAvailable = true;
    static constexpr const char* kUnavailable = "";
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limited{bytes, saved_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
};
#endif

} // namespace launcher::testkit
