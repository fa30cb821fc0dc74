#pragma once

#include <string_view>

namespace launcher {

// Compares ASCII letters without regard to case; other bytes must be equal.
bool EqualsIgnoringCase(std::string_view left, std::string_view right);

} // namespace launcher
