#pragma once

// The short-lived HTTP listener on 127.0.0.1 that receives the browser's redirect after the sign-in.
//
// Every socket is owned by exactly one object and closed with it; listener and connections are
// non-blocking, so every wait on them goes through the platform's socket wait and is bounded by a
// WaitLimit.

#include "platform/Sockets.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace launcher::cloud {

// Bounds a wait on the loopback listener: a deadline, and a stop request (the sign-in ended, or the
// launcher shuts down).
struct WaitLimit {
    std::chrono::steady_clock::time_point deadline;
    std::stop_token stop;

    bool Fired() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

// The wait limit fired, or a socket or I/O operation of the loopback wait failed.
class LoopbackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws LoopbackError when the limit has fired.
void ThrowIfFired(const WaitLimit& limit);

// A socket that becomes readable when the stop token is requested, so a socket wait can wake up on it.
class StopWakeup {
public:
    // Throws std::system_error when no socket pair can be made.
    explicit StopWakeup(std::stop_token stop);
    platform::SocketHandle Handle() const { return pair_.first.Handle(); }

private:
    struct WakeWriter {
        platform::SocketHandle socket;
        void operator()() const noexcept;
    };

    std::pair<platform::Socket, platform::Socket> pair_; // read end, write end
    std::stop_callback<WakeWriter> callback_;
};

// One accepted connection (or any stream socket, for tests).
class LoopbackConnection {
public:
    // Takes over a non-blocking socket.
    explicit LoopbackConnection(platform::Socket socket) : socket_(std::move(socket)) {}

    platform::SocketHandle Handle() const { return socket_.Handle(); }
    bool IsOpen() const { return socket_.IsOpen(); }

    enum class ReadState { Open, PeerClosed };
    // Appends what has arrived, without waiting, until nothing more is there or the text holds maxBytes.
    // Throws LoopbackError on a socket error.
    ReadState ReadAvailable(std::string& into, std::size_t maxBytes);

    // Writes every byte, waiting for room bounded by the limit. Throws LoopbackError.
    void WriteAll(std::string_view bytes, const WaitLimit& limit);

    // Discards what is still unread (so the close does not reset the connection), ends the sending
    // direction and closes. Throws LoopbackError when it is already closed or the close fails.
    void Close();

private:
    platform::Socket socket_;
};

class LoopbackListener {
public:
    // Bound to 127.0.0.1 on a port the system picks, listening with the largest backlog the platform
    // accepts. Throws std::system_error when that is not possible.
    LoopbackListener();

    std::uint16_t Port() const { return port_; }
    platform::SocketHandle Handle() const { return socket_.Handle(); }
    bool IsOpen() const { return socket_.IsOpen(); }

    // A connection that is waiting in the backlog, without blocking; nothing when none waits.
    // Throws LoopbackError on a socket error or when the listener is closed.
    std::optional<LoopbackConnection> TryAccept();

    void Close() { socket_.Close(); }

private:
    platform::Socket socket_;
    std::uint16_t port_ = 0;
};

} // namespace launcher::cloud
