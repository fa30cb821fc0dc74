/*
 * Makes uniquely named folders below the system's temporary folder and wraps one in TempFolder.
 * TempFolder resolves UTF-8 names inside the folder, writes and reads files there, and removes the
 * whole tree when it is destroyed.
 */
#include "testkit/TempFolder.h"

#include "platform/PathText.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string_view>

namespace launcher::testkit {

// Up to 100 names are tried, each the stem plus ten characters drawn from 36. Creating the
// directory is what claims a name, so two callers cannot get the same folder. The thread_local
// generator is seeded once per thread.
std::filesystem::path MakeUniqueFolder(const std::string& stem) {
    static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = stem;
        for (int letter = 0; letter < 10; ++letter) {
            name += kLetters[pick(random)];
        }
        // create_directory is false when the name is taken already.
        const auto folder = base / platform::PathFromUtf8(name);
        if (std::filesystem::create_directory(folder)) {
            return folder;
        }
    }
    throw std::runtime_error("no free name for a temporary folder in " + platform::Utf8FromPath(base));
}

TempFolder::TempFolder() : path_(MakeUniqueFolder("launcher-test-")) {}

// Owner permissions are added back to the folder itself first, so a test that made it read-only
// does not keep remove_all from emptying it. Errors are ignored so the destructor never throws.
TempFolder::~TempFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempFolder::operator/(const std::string& name) const {
    return path_ / platform::PathFromUtf8(name);
}

// Missing parent folders are created first, so a path like "a/b/c.txt" works. Binary mode writes
// newlines unchanged.
void TempFolder::WriteFile(const std::string& relativePath, const std::string& content) const {
    const auto target = *this / relativePath;
    std::filesystem::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary);
    out << content;
}

std::string TempFolder::ReadFile(const std::string& relativePath) const {
    return ReadWholeFile(*this / relativePath);
}

// Throws on a file it cannot open instead of returning empty text. Binary mode gives back the
// bytes exactly as stored.
std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + platform::Utf8FromPath(path));
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace launcher::testkit
