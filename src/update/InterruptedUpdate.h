#pragma once

// At every start, before the window opens, the launcher puts right what an update that was interrupted
// (a crash, a power cut, a killed process) left in its base directory:
//  - a backup whose protected file is missing goes back to that file's name;
//  - when the installation had not finished (the staged executable was not yet moved into place), what
//    it had moved out of the way goes back;
//  - the staging folder is removed.
// Nothing is touched while another launcher of the folder holds the update lock: its update is still
// going. Files that the unfinished installation had added anew stay; the old launcher does not use them.

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::update {

// What was put right, one German note each, for standard error. Throws
// std::filesystem::filesystem_error when the base directory cannot be read or changed.
std::vector<std::string> RepairInterruptedUpdate(const std::filesystem::path& baseDirectory);

} // namespace launcher::update
