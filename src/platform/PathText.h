#pragma once

// The one way between the launcher's text, which is UTF-8, and the system's paths. A path made from a
// std::string directly would read the ANSI code page on Windows, and its c_str() there is UTF-16.
//
// Neither direction fails: bytes that are not UTF-8 become U+FFFD on Windows (on POSIX systems a path is
// bytes and keeps them), and a Windows name that is not valid UTF-16 gives U+FFFD for the stray half.
// Text for the page, the log or JSON still goes through the lossy UTF-8 check of common/Text.h.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::platform {

std::filesystem::path PathFromUtf8(std::string_view text);

std::string Utf8FromPath(const std::filesystem::path& path);

// The program's arguments, argv[0] first, as UTF-8. On Windows the C runtime's argv is in the ANSI code
// page, where a folder such as "Spiele Ärger" may not even be expressible; there they are read from the
// wide command line instead.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

} // namespace launcher::platform
