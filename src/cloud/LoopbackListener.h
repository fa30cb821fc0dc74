#pragma once

// The short-lived HTTP listener on 127.0.0.1 that receives the browser's redirect after the sign-in.
//
// POSIX sockets (Linux, macOS). Every descriptor is owned by exactly one object and closed with it;
// listener and connections are non-blocking, so every wait on them goes through poll() and is bounded
// by a WaitLimit.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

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

// Owns one file descriptor.
class UniqueDescriptor {
public:
    UniqueDescriptor() = default;
    explicit UniqueDescriptor(int descriptor) : descriptor_(descriptor) {}
    ~UniqueDescriptor();
    UniqueDescriptor(UniqueDescriptor&& other) noexcept;
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;

    int Get() const { return descriptor_; }
    bool IsOpen() const { return descriptor_ >= 0; }
    // Closes the descriptor; false when the system reported an error.
    bool Close();

private:
    int descriptor_ = -1;
};

// Throws LoopbackError when the limit has fired.
void ThrowIfFired(const WaitLimit& limit);

// A pipe whose read end becomes readable when the stop token is requested, so a poll() can wake up
// on it.
class StopWakeup {
public:
    // Throws std::system_error when no pipe can be made.
    explicit StopWakeup(std::stop_token stop);
    int Descriptor() const { return pipe_.readEnd.Get(); }

private:
    struct Pipe {
        UniqueDescriptor readEnd;
        UniqueDescriptor writeEnd;
    };
    struct WakeWriter {
        int descriptor;
        void operator()() const noexcept;
    };
    static Pipe MakePipe();

    Pipe pipe_;
    std::stop_callback<WakeWriter> callback_;
};

// One accepted connection (or any stream socket, for tests).
class LoopbackConnection {
public:
    // Takes over the socket and makes it non-blocking.
    explicit LoopbackConnection(UniqueDescriptor socket);

    int Descriptor() const { return socket_.Get(); }
    bool IsOpen() const { return socket_.IsOpen(); }

    enum class ReadState { Open, PeerClosed };
    // Appends what has arrived, without waiting, until nothing more is there or the text holds maxBytes.
    // Throws LoopbackError on a socket error.
    ReadState ReadAvailable(std::string& into, std::size_t maxBytes);

    // Writes every byte, waiting for room through poll() bounded by the limit. Throws LoopbackError.
    void WriteAll(std::string_view bytes, const WaitLimit& limit);

    // Discards what is still unread (so the close does not reset the connection), ends the sending
    // direction and closes. Throws LoopbackError when it is already closed or the close fails.
    void Close();

private:
    UniqueDescriptor socket_;
};

class LoopbackListener {
public:
    // Bound to 127.0.0.1 on a port the system picks, listening with the largest backlog the platform
    // accepts. Throws std::system_error when that is not possible.
    LoopbackListener();

    std::uint16_t Port() const { return port_; }
    int Descriptor() const { return socket_.Get(); }
    bool IsOpen() const { return socket_.IsOpen(); }

    // A connection that is waiting in the backlog, without blocking; nothing when none waits.
    // Throws LoopbackError on a socket error or when the listener is closed.
    std::optional<LoopbackConnection> TryAccept();

    void Close() { socket_.Close(); }

private:
    UniqueDescriptor socket_;
    std::uint16_t port_ = 0;
};

} // namespace launcher::cloud
