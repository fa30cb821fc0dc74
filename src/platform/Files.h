#pragma once

// File operations whose means differ per operating system.

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace launcher::platform {

// The line break of text files the player reads: "\r\n" on Windows, "\n" elsewhere.
std::string_view LineBreak();

// Creates or empties the file for writing in binary mode. Programs the launcher starts do not inherit
// it. Null, with errno set, when it cannot be opened.
std::FILE* OpenForWritingNotInherited(const std::filesystem::path& path);

// Lets the owner read, write and run the file, everyone else read and run it (0755), whatever mode it
// had; nothing on Windows, where every file of a program may run. Throws
// std::filesystem::filesystem_error.
void MakeExecutable(const std::filesystem::path& file);

// Gives the file the backup name, which must be free, before a new file is renamed over it. On POSIX
// systems the backup is a second name of the same file, so the file never goes missing in between: the
// rename that follows replaces it in one step. On Windows, where the file of a running program cannot be
// replaced but can be renamed, the file is renamed; so it is wherever a second name cannot be made.
// Either way, renaming the backup back to the file's name undoes it. Throws
// std::filesystem::filesystem_error.
void BackUpBeforeReplacement(const std::filesystem::path& file, const std::filesystem::path& backup);

} // namespace launcher::platform
