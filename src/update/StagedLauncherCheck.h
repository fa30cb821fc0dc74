#pragma once

// Before an update touches the running launcher, the new launcher must show that it runs here: it is
// started from the staging folder with "--version", must end within a few seconds with code 0, and must
// name the version the website announced. A missing launcher, a script that fails, a build for another
// system and a launcher of another version are all refused.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

namespace launcher::update {

inline constexpr std::chrono::seconds kVersionQuestionLimit{5};

// Makes the staged launcher executable and asks it for its version. Nothing when it answers the
// expected version; otherwise the line for the player. Throws OperationCancelled when stop is requested
// meanwhile (the launcher then ends).
std::optional<std::string> RefusalOfStagedLauncher(const std::filesystem::path& stagedFolder,
                                                   const std::string& expectedVersion,
                                                   std::chrono::milliseconds limit, std::stop_token stop);

} // namespace launcher::update
