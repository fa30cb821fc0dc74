#include "platform/Files.h"

namespace launcher::platform {

std::string_view LineBreak() {
    return "\r\n";
}

std::FILE* OpenForWritingNotInherited(const std::filesystem::path& path) {
    // "N": the handle is not inherited by started programs.
    return _wfopen(path.c_str(), L"wbN");
}

void MakeExecutable(const std::filesystem::path&) {}

void BackUpBeforeReplacement(const std::filesystem::path& file, const std::filesystem::path& backup) {
    std::filesystem::rename(file, backup);
}

} // namespace launcher::platform
