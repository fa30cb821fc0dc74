#pragma once

#include "app/LauncherService.h"
#include "testkit/FakeWindow.h"
#include "testkit/TempFolder.h"

#include <gtest/gtest.h>

namespace launcher::app::test {

inline BuildSettings TestSettings() {
    BuildSettings settings;
    settings.version = "1.0.0.0";
    return settings;
}

// A launcher service in a fresh base directory, and a window that records what it is sent.
class LauncherFixture : public testing::Test {
protected:
    testkit::TempFolder base;
    LauncherService service{base.Path(), TestSettings()};
    testkit::FakeWindow window;
};

} // namespace launcher::app::test
