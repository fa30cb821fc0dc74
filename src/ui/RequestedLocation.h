#pragma once

// Where the launcher has asked its window to be, until the window system has caught up.
//
// A move goes to the window system, which applies it later (a window manager first decides on it);
// until then the window system still reports the old position. A relative move built on that report
// would undo the moves still on their way, so the window builds on the last position it asked for
// while any is unconfirmed.
//
// Reports of the window system settle the moves: the position from before those moves is an old
// report and changes nothing; a reported position that was asked for confirms it and every move
// before it; any other position is one the window system chose itself (a window manager kept the
// window on the screen, the player dragged it) and replaces all moves on their way.
//
// Not thread-safe: the window uses it on its window thread only.

#include "ui/PhotinoWindow.h"

#include <cstddef>
#include <deque>

namespace launcher::ui {

class RequestedLocation {
public:
    // Moves kept unconfirmed at most; beyond that the oldest are given up (a window system that never
    // reports would otherwise let them pile up).
    static constexpr std::size_t maxUnconfirmed = 1024;

    // The position that moves build on and that the window reports: the last one asked for while a
    // move is unconfirmed, the reported one otherwise.
    WindowPoint Current(WindowPoint reported) const;

    // Records a move to the target, asked for while the window system reports the given position.
    void Requested(WindowPoint target, WindowPoint reported);

    // Takes a position the window system reported.
    void Reported(WindowPoint reported);

    // True while no move is on its way.
    bool Settled() const { return unconfirmed_.empty(); }

private:
    // The last confirmed position, from before the moves on their way.
    WindowPoint confirmed_{};
    std::deque<WindowPoint> unconfirmed_;
};

} // namespace launcher::ui
