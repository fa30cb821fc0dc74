#include "platform/PathText.h"

namespace launcher::platform {

// A POSIX path is the bytes of its name; the launcher's names are UTF-8 like the system's.
std::filesystem::path PathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::string(text));
}

std::string Utf8FromPath(const std::filesystem::path& path) {
    return path.native();
}

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
    return {argv, argv + argc};
}

} // namespace launcher::platform
