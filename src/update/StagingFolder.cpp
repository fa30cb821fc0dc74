/*
 * Lays out the staging folder in the base directory and governs its lifetime. The static "In"
 * helpers compute its paths from a base directory alone, for callers that have no StagingFolder
 * object. The constructor claims the folder by creating it, and the destructor removes it unless
 * KeepForRepair was called. LockForUpdate puts its lock file beside the folder rather than inside
 * it.
 */
#include "update/StagingFolder.h"

#include "platform/PathText.h"

#include <iostream>
#include <system_error>

namespace launcher::update {

namespace fs = std::filesystem;

std::unique_ptr<platform::HeldLock> LockForUpdate(const fs::path& baseDirectory) {
    return platform::TryLockFile(baseDirectory / kUpdateLockName);
}

fs::path StagingFolder::RootIn(const fs::path& baseDirectory) {
    return baseDirectory / kStagingFolderName;
}

fs::path StagingFolder::NewFilesIn(const fs::path& baseDirectory) {
    return RootIn(baseDirectory) / "new";
}

fs::path StagingFolder::ReplacedIn(const fs::path& baseDirectory) {
    return RootIn(baseDirectory) / "replaced";
}

fs::path StagingFolder::JournalIn(const fs::path& baseDirectory) {
    return RootIn(baseDirectory) / "moves.json";
}

StagingFolder::StagingFolder(const fs::path& baseDirectory) : root_(RootIn(baseDirectory)) {
    // create_directory returns false when the folder already exists, so leftovers of an earlier
    // update make the constructor throw instead of being reused or removed.
    if (!fs::create_directory(root_)) {
        throw fs::filesystem_error("Der Update-Ordner eines früheren Updates ist noch da", root_,
                                   std::make_error_code(std::errc::file_exists));
    }
    fs::create_directory(NewFiles());
    fs::create_directory(Replaced());
}

StagingFolder::~StagingFolder() {
    if (keptForRepair_) {
        std::cerr << "Der Update-Ordner '" << platform::Utf8FromPath(root_)
                  << "' bleibt für die Reparatur beim nächsten Start." << std::endl;
        return;
    }
    // The error_code overload keeps the destructor from throwing; a failed removal is only
    // printed.
    std::error_code error;
    fs::remove_all(root_, error);
    if (error) {
        // The next start of the launcher removes it.
        std::cerr << "Der Update-Ordner '" << platform::Utf8FromPath(root_)
                  << "' bleibt vorerst: " << error.message() << std::endl;
    }
}

} // namespace launcher::update
