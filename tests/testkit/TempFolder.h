#pragma once

#include <filesystem>
#include <string>

namespace launcher::testkit {

// A fresh folder below the system's temporary folder, removed with everything in it at the end. Names
// and relative paths are UTF-8, as the launcher's texts are.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const;

    void WriteFile(const std::string& relativePath, const std::string& content) const;
    std::string ReadFile(const std::string& relativePath) const;

private:
    std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);

// Creates a folder of a new name, stem followed by random letters, below the system's temporary folder.
std::filesystem::path MakeUniqueFolder(const std::string& stem);

} // namespace launcher::testkit
