#include "ui/RequestedLocation.h"

#include <gtest/gtest.h>

namespace launcher::ui {
namespace {

// A window system that applies moves late: it reports the position it has, which trails the moves
// asked for, as X11 does until the configure event of a move arrives.
class LaggingWindowSystem {
public:
    explicit LaggingWindowSystem(WindowPoint start) : shown_(start) {}

    // A relative move as the window makes it: built on the window's current position.
    void MoveBy(int dx, int dy) {
        const WindowPoint current = requested_.Current(shown_);
        const WindowPoint target{current.x + dx, current.y + dy};
        requested_.Requested(target, shown_);
        asked_.push_back(target);
    }
    // The window system applies the oldest move asked for and reports it.
    void ApplyOldest() {
        shown_ = asked_.front();
        asked_.erase(asked_.begin());
        requested_.Reported(shown_);
    }
    void ApplyAll() {
        while (!asked_.empty()) {
            ApplyOldest();
        }
    }
    // A report of an unchanged position, as after a resize.
    void ReportAgain() { requested_.Reported(shown_); }
    // The window system puts the window somewhere of its own choosing.
    void PlaceAt(WindowPoint place) {
        asked_.clear();
        shown_ = place;
        requested_.Reported(place);
    }

    WindowPoint Current() const { return requested_.Current(shown_); }
    WindowPoint Shown() const { return shown_; }
    bool Settled() const { return requested_.Settled(); }

private:
    RequestedLocation requested_;
    WindowPoint shown_;
    std::vector<WindowPoint> asked_;
};

TEST(RequestedLocationTest, RelativeMovesAddUpWhileTheWindowSystemLags) {
    LaggingWindowSystem system({100, 50});
    for (int index = 0; index < 100; ++index) {
        system.MoveBy(1, 0);
        // Now and then the window system catches up with part of the moves, and reports again
        // positions it has reported before.
        if (index % 7 == 0) {
            system.ApplyOldest();
            system.ReportAgain();
        }
        EXPECT_EQ(system.Current(), (WindowPoint{100 + index + 1, 50}));
    }
    EXPECT_FALSE(system.Settled());
    system.ApplyAll();
    EXPECT_TRUE(system.Settled());
    EXPECT_EQ(system.Shown(), (WindowPoint{200, 50}));
    EXPECT_EQ(system.Current(), (WindowPoint{200, 50}));
}

TEST(RequestedLocationTest, MovesThatReturnToEarlierPositionsStillAddUp) {
    LaggingWindowSystem system({100, 50});
    system.MoveBy(1, 0);
    system.MoveBy(-1, 0);
    system.MoveBy(1, 0);
    system.MoveBy(0, 5);
    const WindowPoint last{101, 55};
    for (int applied = 0; applied < 4; ++applied) {
        system.ReportAgain();
        EXPECT_EQ(system.Current(), last) << applied << " moves applied";
        system.ApplyOldest();
        EXPECT_EQ(system.Current(), last) << applied + 1 << " moves applied";
    }
    EXPECT_EQ(system.Shown(), last);
    system.MoveBy(-1, 0);
    EXPECT_EQ(system.Current(), (WindowPoint{100, 55}));
}

TEST(RequestedLocationTest, APlaceTheWindowSystemChoseReplacesTheMovesOnTheirWay) {
    LaggingWindowSystem system({100, 50});
    system.MoveBy(0, -80);
    system.MoveBy(0, -10);
    // A window manager keeps the window on the screen.
    system.PlaceAt({100, 0});
    EXPECT_TRUE(system.Settled());
    EXPECT_EQ(system.Current(), (WindowPoint{100, 0}));
    system.MoveBy(5, 0);
    EXPECT_EQ(system.Current(), (WindowPoint{105, 0}));
}

TEST(RequestedLocationTest, AMoveToWhereTheWindowIsLeavesNothingOnItsWay) {
    // The window system may never report a move that changes nothing.
    RequestedLocation requested;
    requested.Requested({10, 20}, {10, 20});
    EXPECT_TRUE(requested.Settled());
}

TEST(RequestedLocationTest, UnconfirmedMovesAreBounded) {
    RequestedLocation requested;
    const WindowPoint shown{0, 0};
    for (int index = 1; index <= static_cast<int>(RequestedLocation::maxUnconfirmed) + 10; ++index) {
        requested.Requested({index, 0}, shown);
    }
    // The oldest moves were given up: their report now counts as the window system's own choice.
    requested.Reported({1, 0});
    EXPECT_TRUE(requested.Settled());
    EXPECT_EQ(requested.Current({1, 0}), (WindowPoint{1, 0}));
}

} // namespace
} // namespace launcher::ui
