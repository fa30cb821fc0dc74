// ZIP archives from servers: launcher::ExtractZipArchive into a folder of a temporary folder created for
// the run. Beside the target lies a sentinel folder that must stay empty, and the temporary folder must
// hold nothing else: an archive must never write outside its target. An archive that is refused must
// not have changed the target. The target is emptied after each input.
//
// An input that starts like a ZIP archive ("PK") is extracted as it is. Any other input describes the
// entries of an archive (names, contents, recorded Unix modes) that the test kit's ZIP writer makes
// well-formed, so that the checks of names, links and folders are reached past libzip's own checks.

#include "FuzzSupport.h"
#include "common/ZipExtraction.h"
#include "testkit/ZipWriter.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fuzzer/FuzzedDataProvider.h>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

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

using launcher::testkit::ZipEntrySpec;

// Regular files, an executable, a symbolic link, a folder, and none at all.
constexpr std::array<std::optional<unsigned>, 5> kRecordedModes{0100644, 0100755, 0120777, 040755,
                                                                std::nullopt};

std::vector<ZipEntrySpec> DescribedEntries(FuzzedDataProvider& provider) {
    std::vector<ZipEntrySpec> entries(provider.ConsumeIntegralInRange<std::size_t>(1, 6));
    for (ZipEntrySpec& entry : entries) {
        entry.name = provider.ConsumeRandomLengthString(64);
        entry.content = provider.ConsumeRandomLengthString(64);
        entry.unixMode = provider.ConsumeBool()
                             ? provider.PickValueInArray(kRecordedModes)
                             : std::optional<unsigned>(provider.ConsumeIntegral<std::uint16_t>());
    }
    return entries;
}

// The archive the input stands for; nothing when the writer cannot make it.
std::optional<std::vector<std::byte>> ArchiveOf(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> bytes = std::as_bytes(std::span(data, size));
    if (launcher::fuzz::AsText(data, size).starts_with("PK")) {
        return std::vector<std::byte>(bytes.begin(), bytes.end());
    }
    FuzzedDataProvider provider(data, size);
    try {
        return launcher::testkit::MakeZipArchive(DescribedEntries(provider));
    } catch (const std::runtime_error&) {
        return std::nullopt;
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
    const std::optional<std::vector<std::byte>> archive = ArchiveOf(data, size);
    if (!archive) {
        return 0;
    }
    try {
        launcher::ExtractZipArchive(*archive, folders.target);
    } catch (const launcher::ArchiveError&) {
        launcher::fuzz::Require(fs::is_empty(folders.target),
                                "a refused archive leaves the target unchanged");
    } catch (const fs::filesystem_error&) {
    }
    launcher::fuzz::Require(NothingOutsideTheTarget(folders), "nothing is written outside the target folder");
    Empty(folders.target);
    return 0;
}
