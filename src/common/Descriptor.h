#pragma once

// The two writers of common/ that still open files by descriptor take the platform's owner of one;
// they move to platform::FileHandle next, and this header goes with them.

#include "platform/Descriptor.h"

namespace launcher {
using platform::Descriptor;
} // namespace launcher
