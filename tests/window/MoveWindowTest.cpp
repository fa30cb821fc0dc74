// The page's window moves through the launcher's dispatch onto the real window.

#include "TestDesktop.h"
#include "WindowSession.h"
#include "app/LauncherService.h"
#include "testkit/TempFolder.h"

#include <chrono>
#include <gtest/gtest.h>
#include <latch>
#include <thread>
#include <vector>

namespace launcher::testkit {
namespace {

using protocol::PhotinoMessage;
using protocol::PhotinoMessageType;
using ui::WindowPoint;

BuildSettings TestSettings() {
    BuildSettings settings;
    settings.version = "1.0.0.0";
    return settings;
}

// Polls until the X server has the window at the place (a generous bound); yields where it is then.
WindowGeometry WaitForPlace(const std::string& windowId, int x, int y) {
    WindowGeometry geometry = ReadWindowGeometry(windowId);
    for (int attempt = 0; attempt < 300 && (geometry.x != x || geometry.y != y); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        geometry = ReadWindowGeometry(windowId);
    }
    return geometry;
}

// Each page message runs on a worker thread of its own, so moves of a drag overlap.
TEST(MoveWindowTest, ABurstOfRelativeMovesFromManyThreadsAddsUp) {
    constexpr int moves = 100;
    const TempFolder base;
    app::LauncherService service(base.Path(), TestSettings());
    WindowSession session;
    session.Run([&] {
        session.WaitForReady();
        const std::string id = FindWindowId(WindowSession::title);
        ASSERT_FALSE(id.empty());
        const WindowPoint start = session.window.Location();

        std::latch ready(moves);
        std::vector<std::jthread> senders;
        for (int index = 0; index < moves; ++index) {
            senders.emplace_back([&] {
                ready.arrive_and_wait();
                service.HandleUiMessage(session.window,
                                        PhotinoMessage{PhotinoMessageType::MOVEWINDOW, 1, 0, std::nullopt});
            });
        }
        senders.clear();

        const WindowPoint expected{start.x + moves, start.y};
        // The window reports where it was sent at once, also before the window system has caught up.
        EXPECT_EQ(session.window.Location(), expected);
        const WindowGeometry geometry = WaitForPlace(id, expected.x, expected.y);
        EXPECT_EQ(geometry.x, expected.x);
        EXPECT_EQ(geometry.y, expected.y);
        EXPECT_EQ(session.window.Location(), expected);
    });
    service.Dispose();
}

} // namespace
} // namespace launcher::testkit
