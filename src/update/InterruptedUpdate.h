#pragma once

// At every start, before the window opens, the launcher puts right what an update that was interrupted
// (a crash, a power cut, a killed process) left in its base directory.
//
// An installation records its moves in the staging folder before it makes them (SwapJournal.h). When
// that record is there:
//  - an installation that was recorded as whole stays: the new launcher is in place;
//  - any other, and an undo that had begun, is taken back to its first move, so the old launcher's
//    files are back exactly as they were, backups included.
// A staging folder without a record was left before the first move, or by a launcher that kept none:
//  - a backup whose protected file is missing goes back to that file's name;
//  - when the installation had not finished (the staged executable was not yet moved into place), what
//    it had moved out of the way goes back.
// Then the staging folder is removed. Nothing is touched while another launcher of the folder holds the
// update lock: its update is still going.

#include "platform/FolderLock.h"

#include <filesystem>
#include <string>
#include <vector>

namespace launcher::update {

// What was put right, one German note each, for standard error. Throws
// std::filesystem::filesystem_error when the base directory cannot be read or changed, or the record
// cannot be read; the staging folder then stays for the next start.
std::vector<std::string> RepairInterruptedUpdate(const std::filesystem::path& baseDirectory);

// The same for a launcher that holds the update lock of the base directory already (LockForUpdate), as
// one does before it begins an update: what an earlier one left goes first.
std::vector<std::string> RepairInterruptedUpdate(const std::filesystem::path& baseDirectory,
                                                 const platform::HeldLock& updateLock);

} // namespace launcher::update
