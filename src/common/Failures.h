#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>

namespace launcher {

// Work that ended because the launcher was asked to stop (its window closed). Not a failure: nothing is
// reported to the player, who has already left. HTTP requests raise their own kind of it.
class OperationCancelled : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of something outside the program that the player can do nothing about but try again: a
// broken archive from a server, a disk that refuses. Kinds of such failures derive from it, so that a
// page message's run reports them as a line instead of a crash.
class OutsideWorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Ends the calling step when a stop has been requested.
inline void ThrowIfStopRequested(const std::stop_token& stop, const std::string& what) {
    if (stop.stop_requested()) {
        throw OperationCancelled(what + " abgebrochen");
    }
}

} // namespace launcher
