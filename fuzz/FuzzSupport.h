#pragma once

// What the harnesses share. Each harness feeds libFuzzer's bytes to one of the launcher's readers of
// outside input, catches the errors that reader documents and lets everything else end the run: a
// crash, a sanitizer report, an exception of another type, a leak, or a broken property (Require).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <utility>

namespace launcher::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text before the first separator and the text after it; all of it and nothing without one.
inline std::pair<std::string_view, std::string_view> SplitAtFirst(std::string_view text, char separator) {
    const std::size_t at = text.find(separator);
    if (at == std::string_view::npos) {
        return {text, {}};
    }
    return {text.substr(0, at), text.substr(at + 1)};
}

// A property the reader must keep did not hold: ends the run like a crash, so libFuzzer keeps the input.
inline void Require(bool holds, const char* property) {
    if (!holds) {
        std::fprintf(stderr, "Eigenschaft verletzt: %s\n", property);
        std::abort();
    }
}

// Readers that report unreadable input on standard error would flood the run's output with it.
inline void SilenceStandardErrorStream() {
    std::cerr.rdbuf(nullptr);
}

} // namespace launcher::fuzz
