// ZIP archives from servers: launcher::ExtractZipArchive into a folder of a temporary folder created for
// the run. Beside the target lies a sentinel folder that must stay empty, and the temporary folder must
// hold nothing else: an archive must never write outside its target. The target is emptied after each
// input.

#include "FuzzSupport.h"
#include "common/ZipExtraction.h"

#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

struct Folders {
    fs::path root;
    fs::path target;
    fs::path sentinel;
};

Folders CreateFolders() {
    std::string pattern = (fs::temp_directory_path() / "zip-archive-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        launcher::fuzz::Require(false, "the temporary folder can be created");
    }
    Folders folders{pattern, fs::path(pattern) / "target", fs::path(pattern) / "sentinel"};
    fs::create_directory(folders.target);
    fs::create_directory(folders.sentinel);
    return folders;
}

const Folders& RunFolders() {
    static const Folders folders = CreateFolders();
    return folders;
}

// Nothing but the target and the empty sentinel in the temporary folder, and no link below the target.
bool NothingOutsideTheTarget(const Folders& folders) {
    for (const auto& entry : fs::directory_iterator(folders.root)) {
        if (entry.path() != folders.target && entry.path() != folders.sentinel) {
            return false;
        }
    }
    if (!fs::is_empty(folders.sentinel) || fs::is_symlink(folders.target)) {
        return false;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folders.target)) {
        if (entry.is_symlink()) {
            return false;
        }
    }
    return true;
}

void Empty(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        // Read-only folders an archive created would keep their contents from being removed.
        std::error_code ignored;
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(entry.path());
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    static_cast<void>(RunFolders());
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(RunFolders().root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Folders& folders = RunFolders();
    try {
        launcher::ExtractZipArchive(std::as_bytes(std::span(data, size)), folders.target);
    } catch (const launcher::ArchiveError&) {
    } catch (const fs::filesystem_error&) {
    }
    launcher::fuzz::Require(NothingOutsideTheTarget(folders), "nothing is written outside the target folder");
    Empty(folders.target);
    return 0;
}
