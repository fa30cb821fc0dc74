// Writes a launcher release archive with libzip, the library the launcher's self-update reads it with:
//
//   release_archive_writer ARCHIVE EXECUTABLE NAME PAGE_FOLDER
//
// The archive holds the executable as NAME with the Unix mode 0755 and every file below PAGE_FOLDER as
// "wwwroot/<path>" with 0644, sorted by name, all deflated. It is written beside ARCHIVE and renamed over
// it once complete.

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

namespace {

namespace fs = std::filesystem;

struct ArchiveDiscarder {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

constexpr unsigned kUnixModeShift = 16;

[[noreturn]] void Fail(zip_t* archive, const std::string& what) {
    throw std::runtime_error(what + ": " + zip_strerror(archive));
}

void AddFile(zip_t* archive, const fs::path& file, const std::string& name, mode_t mode) {
    // A length of 0: the whole file.
    zip_source_t* source = zip_source_file(archive, file.c_str(), 0, 0);
    if (source == nullptr) {
        Fail(archive, "cannot read " + file.string());
    }
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        Fail(archive, "cannot add " + name);
    }
    const auto attributes = static_cast<zip_uint32_t>(S_IFREG | mode) << kUnixModeShift;
    if (zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                         attributes) != 0) {
        Fail(archive, "cannot set the mode of " + name);
    }
}

std::vector<fs::path> FilesBelow(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files.push_back(fs::relative(entry.path(), folder));
        }
    }
    std::ranges::sort(files);
    return files;
}

void WriteArchive(const fs::path& target, const fs::path& executable, const std::string& executableName,
                  const fs::path& pageFolder) {
    const fs::path partial = target.string() + ".part";
    int error = 0;
    Archive archive(zip_open(partial.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error));
    if (!archive) {
        zip_error_t reason;
        zip_error_init_with_code(&reason, error);
        throw std::runtime_error("cannot create " + partial.string() + ": " + zip_error_strerror(&reason));
    }
    AddFile(archive.get(), executable, executableName, 0755);
    for (const auto& file : FilesBelow(pageFolder)) {
        AddFile(archive.get(), pageFolder / file, "wwwroot/" + file.generic_string(), 0644);
    }
    if (zip_close(archive.get()) != 0) {
        Fail(archive.get(), "cannot write " + partial.string());
    }
    archive.release(); // zip_close has written and freed it
    fs::rename(partial, target);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: release_archive_writer ARCHIVE EXECUTABLE NAME PAGE_FOLDER\n";
        return 2;
    }
    try {
        WriteArchive(argv[1], argv[2], argv[3], argv[4]);
    } catch (const std::exception& failure) {
        std::cerr << "release_archive_writer: " << failure.what() << '\n';
        return 1;
    }
    return 0;
}
