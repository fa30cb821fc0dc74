#pragma once

// Marks of the launcher's start for the start-up benchmark (bench/startup).
//
// Only when the environment variable RODAZUVAVI_STARTUP_TRACE is set (to anything but "" or "0") does a
// mark write one line to standard error:
//   startup-trace <event> <CLOCK_MONOTONIC in nanoseconds>
// The benchmark compares these times with the moment it started the process. The launcher's events:
//   window-mapped         the window is on the screen (once)
//   page-message          a message from the page arrived; the first one is READY
//   ready-answered        everything the launcher sends in answer to READY is queued for the page
//   page-outbox-drained   the page has evaluated every text queued so far
// A mark carries the name of the event only, never the content of a page message. Unset, a mark costs
// one test of a flag.

#include <string_view>

namespace launcher {

bool StartupTraceEnabled();

// Any thread; the line is written in one call, so marks of several threads do not mix.
void MarkStartup(std::string_view event);

} // namespace launcher
