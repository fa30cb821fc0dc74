#pragma once

// Sockets of the sign-in's loopback listener and of libcurl: BSD sockets on POSIX systems, Winsock on
// Windows (started once per process, before the first socket). Every socket is kept from programs the
// launcher starts from the moment it exists: a program started meanwhile on another thread (the browser)
// must not inherit the listener or a connection.
//
// The sockets made here are non-blocking, so every wait goes through WaitForSockets with a bound.
// Failures come back as std::error_code values of the system's socket errors, whose message() is the
// system's own text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

namespace launcher::platform {

// A socket as the system names it: a descriptor on POSIX systems, a SOCKET on Windows.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// Owns one socket and closes it when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(SocketHandle handle) : handle_(handle) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : handle_(std::exchange(other.handle_, kNoSocket)) {}
    Socket& operator=(Socket&& other) noexcept {
        if (this != &other) {
            Close();
            handle_ = std::exchange(other.handle_, kNoSocket);
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    SocketHandle Handle() const { return handle_; }
    bool IsOpen() const { return handle_ != kNoSocket; }
    // Closes now. The socket is released even when the system reports an error; closing again is a no-op.
    std::error_code Close();

private:
    SocketHandle handle_ = kNoSocket;
};

// A socket with the given address family, type and protocol, as libcurl asks for them, not inherited by
// started programs. kNoSocket, with the error in error, when the system refuses.
SocketHandle OpenSocketNotInherited(int family, int type, int protocol, std::error_code& error);

struct LoopbackListening {
    Socket socket;
    std::uint16_t port = 0;
};

// A non-blocking listener on 127.0.0.1 and a port the system picks, with the largest backlog the system
// accepts. Throws std::system_error naming the step that failed.
LoopbackListening ListenOnLoopback();

// A connection to 127.0.0.1 at the port, made blocking and then switched to non-blocking, as a browser
// would reach the listener. Throws std::system_error.
Socket ConnectToLoopback(std::uint16_t port);

// Two connected non-blocking stream sockets on loopback: what one end sends, the other receives.
// Throws std::system_error.
std::pair<Socket, Socket> ConnectedSocketPair();

struct Accepted {
    // Open when a connection was waiting; it is non-blocking.
    Socket connection;
    // Set when accepting failed; neither set when no connection was waiting.
    std::error_code error;
};

// The next connection waiting in the listener's backlog, without blocking. Connections that gave up in
// the backlog are skipped.
Accepted AcceptWaiting(SocketHandle listener);

enum class TransferState {
    Moved,      // bytes were received or sent (count says how many)
    WouldBlock, // nothing can be done without waiting
    PeerClosed, // the peer ended its sending direction (receiving only)
    Failed,     // see error
};

struct Transfer {
    TransferState state = TransferState::Failed;
    std::size_t count = 0;
    std::error_code error;
};

// One receive without waiting.
Transfer ReceiveSome(SocketHandle socket, std::span<char> into);

// One send without waiting. A peer that has gone is an error, never a signal that ends the process.
Transfer SendSome(SocketHandle socket, std::span<const char> bytes);

// Ends the sending direction, so the peer reads the end of the data. Errors are of no use here: the
// close that follows reports what matters.
void EndSending(SocketHandle socket);

// Closes with a reset instead of an orderly end, as a peer does that gives up on a connection.
void CloseWithReset(Socket& socket);

// Whether a connect failed because nothing listens at the address.
bool IsConnectionRefused(const std::error_code& error);

// What to wait for on one socket, and what was found.
struct SocketWait {
    SocketHandle socket = kNoSocket;
    bool forWriting = false; // otherwise for reading (or a connection waiting, on a listener)
    bool ready = false;      // set by WaitForSockets: readable, writable, or closed by the peer
    bool failed = false;     // set by WaitForSockets: the socket reports an error or is no socket
};

// Waits until one of the sockets is ready or the time has passed. A wait the system cut short (a signal)
// returns with nothing ready; the caller looks at its limits and waits again.
std::error_code WaitForSockets(std::span<SocketWait> waits, std::chrono::milliseconds longest);

// Marks every socket of the process close-on-exec, for the sockets a library opens without the flag
// (libcurl's wake-up pair of a multi handle). Where the system cannot list the process's descriptors it
// does nothing; on Windows nothing is needed, since programs are started with an explicit list of the
// handles they inherit.
void MarkSocketsCloseOnExec();

} // namespace launcher::platform
