#pragma once

// The pieces of the end-to-end runs beside the test kit's world, programs and log: the lock on the
// world's fixed ports, the launcher's successor after a restart, and the desktop's clicks and pictures.

#include "TestDesktop.h"
#include "platform/Descriptor.h"
#include "testkit/FileSystemProbes.h"
#include "testkit/LauncherLog.h"
#include "testkit/LocalWorld.h"
#include "testkit/RunningProgram.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <sys/types.h>
#include <vector>

namespace launcher::e2e {

namespace fs = std::filesystem;

using testkit::FilesBelow;
using testkit::LocalWorld;
using testkit::LogEntry;
using testkit::ReadLauncherLog;
using testkit::ReceivedKinds;
using testkit::RunningProgram;
using testkit::SentLines;
using testkit::WaitUntil;
using testkit::WorldFaults;
using testkit::WorldOptions;

// The end-to-end world's ports belong to one run at a time on this machine: runs of other build folders
// wait here instead of failing on a port in use. Held until destroyed.
class PortLock {
public:
    explicit PortLock(int portBase);

private:
    platform::Descriptor lock_;
};

// Makes this process the reaper of orphaned descendants, so that a launcher that restarts itself leaves its
// successor as a child of the test.
void AdoptOrphans();

// A child of this process that runs the executable, once there is one within the limit.
std::optional<pid_t> WaitForChildRunning(const fs::path& executable, std::chrono::seconds limit);

// Unpacks a ZIP archive into the folder with unzip.
void Unpack(const fs::path& archive, const fs::path& folder);

// A left click at the point of the page, which fills the window.
void ClickInWindow(const testkit::WindowGeometry& window, int x, int y);

// The whole screen as a PNG file.
void Screenshot(const fs::path& file);

} // namespace launcher::e2e
