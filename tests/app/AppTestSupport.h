#pragma once

#include "app/LauncherService.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace launcher::app::test {

inline BuildSettings TestSettings() {
    BuildSettings settings;
    settings.version = "1.0.0.0";
    return settings;
}

// A folder name that no UTF-8 text can hold, "Spiele-" and one more letter: a Latin-1 byte where names
// are bytes, a lone surrogate on Windows, whose names are UTF-16. Shown as text, the letter is U+FFFD.
inline std::filesystem::path NameBeyondUtf8() {
#ifdef _WIN32
    return std::wstring(L"Spiele-\xD800");
#else
    return std::string("Spiele-\xE4");
#endif
}

// A launcher service in a fresh base directory, and a window that records what it is sent.
class LauncherFixture : public testing::Test {
protected:
    testkit::TempFolder base;
    LauncherService service{base.Path(), TestSettings()};
    testkit::FakeWindow window;
};

} // namespace launcher::app::test
