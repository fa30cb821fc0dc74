/*
 * Sockets on POSIX systems, built on BSD sockets, poll and fcntl. Every Socket these functions
 * return passes through Prepared, which sets close-on-exec, turns off SIGPIPE where the socket
 * option exists and switches to non-blocking, so callers hold only non-blocking sockets and wait
 * through WaitForSockets. Sockets are created with the atomic close-on-exec flags of socket,
 * accept4 and socketpair where the system has them, and with fcntl right after the call otherwise.
 * Accepting, receiving and sending retry a call a signal cut short, and failures come back as
 * errno in std::system_category.
 */
#include "platform/Sockets.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace launcher::platform {

namespace {

// Reads errno at once, so call it before anything else that may change errno.
std::error_code LastError() {
    return {errno, std::system_category()};
}

// The what text becomes part of the exception's what(), naming the step that failed.
[[noreturn]] void ThrowLastError(const char* what) {
    throw std::system_error(LastError(), what);
}

// On this system the handle holds an int descriptor, so narrowing it back loses nothing for any
// handle made here.
int Descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

// Adds FD_CLOEXEC and keeps the other descriptor flags; a failure of either fcntl is ignored,
// which leaves the descriptor as it was.
void SetCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD, 0);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Keeps the file status flags and adds O_NONBLOCK; returns false if reading or writing the flags
// fails, with errno set for the caller.
bool SetNonBlocking(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFL, 0);
    return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Where the system offers it per socket (macOS), a send to a peer that has gone never raises SIGPIPE;
// elsewhere the send flag below sees to it.
void KeepSendsFromSignalling([[maybe_unused]] int descriptor) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Where MSG_NOSIGNAL is missing the flag set is 0, and SO_NOSIGPIPE on the socket stops the signal
// instead.
constexpr int kNoSignalSendFlags =
#if defined(MSG_NOSIGNAL)
    MSG_NOSIGNAL;
#else
    0;
#endif

// Both names are tested because POSIX lets EAGAIN and EWOULDBLOCK differ.
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

// A socket that is not inherited and does not block, ready for the waits of this layer.
Socket Prepared(Socket socket) {
    const int descriptor = Descriptor(socket.Handle());
    SetCloseOnExec(descriptor);
    KeepSendsFromSignalling(descriptor);
    // Close-on-exec and SIGPIPE are set on a best-effort basis, but a blocking socket would break
    // the non-blocking calls, so only this step throws; the Socket still owns the descriptor and
    // closes it as the exception leaves.
    if (!SetNonBlocking(descriptor)) {
        ThrowLastError("fcntl O_NONBLOCK");
    }
    return socket;
}

// SOCK_CLOEXEC sets the flag inside the socket call; otherwise fcntl sets it right after. Returns
// -1 with errno set on failure.
int OpenCloseOnExec(int family, int type, int protocol) {
#if defined(SOCK_CLOEXEC)
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
#else
    const int descriptor = ::socket(family, type, protocol);
    if (descriptor >= 0) {
        SetCloseOnExec(descriptor);
    }
    return descriptor;
#endif
}

// On Linux, accept4 marks the new descriptor close-on-exec in the same call; elsewhere fcntl
// follows accept. The peer's address is not asked for.
int AcceptCloseOnExec(int listener) {
#if defined(__linux__)
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
#else
    const int descriptor = ::accept(listener, nullptr, nullptr);
    if (descriptor >= 0) {
        SetCloseOnExec(descriptor);
    }
    return descriptor;
#endif
}

} // namespace

std::error_code Socket::Close() {
    if (handle_ == kNoSocket) {
        return {};
    }
    // Released even when close reports an error: retrying could close a descriptor reused meanwhile.
    if (::close(Descriptor(std::exchange(handle_, kNoSocket))) != 0 && errno != EINTR) {
        // EINTR is not reported, because the descriptor has already been given up.
        return LastError();
    }
    return {};
}

// Returns a bare handle and leaves the blocking mode alone. error is cleared on success, so a
// reused variable never keeps an old failure.
SocketHandle OpenSocketNotInherited(int family, int type, int protocol, std::error_code& error) {
    const int descriptor = OpenCloseOnExec(family, type, protocol);
    error = descriptor < 0 ? LastError() : std::error_code();
    return descriptor < 0 ? kNoSocket : descriptor;
}

LoopbackListening ListenOnLoopback() {
    const int descriptor = OpenCloseOnExec(AF_INET, SOCK_STREAM, 0);
    if (descriptor < 0) {
        ThrowLastError("socket");
    }
    // A Socket owns the descriptor before bind, so a throw in any later step closes it. The
    // listener is non-blocking from here on, which AcceptWaiting's WouldBlock path needs.
    LoopbackListening listening{Prepared(Socket(descriptor)), 0};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free port. getsockname reads it back in network order and
    // ntohs converts it, for example to 49731.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowLastError("bind 127.0.0.1");
    }
    if (::listen(descriptor, SOMAXCONN) != 0) {
        ThrowLastError("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ThrowLastError("getsockname");
    }
    listening.port = ntohs(address.sin_port);
    return listening;
}

Socket ConnectToLoopback(std::uint16_t port) {
    const int descriptor = OpenCloseOnExec(AF_INET, SOCK_STREAM, 0);
    if (descriptor < 0) {
        ThrowLastError("socket");
    }
    // The Socket owns the descriptor before connect, so a failing connect closes it. connect still
    // blocks because Prepared comes after, so the connection is complete when this returns.
    Socket socket(descriptor);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowLastError("connect 127.0.0.1");
    }
    return Prepared(std::move(socket));
}

std::pair<Socket, Socket> ConnectedSocketPair() {
    int ends[2] = {-1, -1};
#if defined(SOCK_CLOEXEC)
    // A Unix-domain pair uses no network port. Without SOCK_CLOEXEC, Prepared sets the flag after
    // the call.
    const int made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends);
#else
    const int made = ::socketpair(AF_UNIX, SOCK_STREAM, 0, ends);
#endif
    if (made != 0) {
        ThrowLastError("socketpair");
    }
    // Both ends are wrapped before either is prepared, so if preparing one throws, both
    // descriptors are still closed.
    Socket first(ends[0]);
    Socket second(ends[1]);
    return {Prepared(std::move(first)), Prepared(std::move(second))};
}

Accepted AcceptWaiting(SocketHandle listener) {
    for (;;) {
        const int descriptor = AcceptCloseOnExec(Descriptor(listener));
        if (descriptor >= 0) {
            return {Prepared(Socket(descriptor)), {}};
        }
        if (errno == EINTR || errno == ECONNABORTED) { // ECONNABORTED: the peer gave up in the backlog
            continue;
        }
        if (WouldBlock(errno)) {
            return {};
        }
        return {Socket(), LastError()};
    }
}

Transfer ReceiveSome(SocketHandle socket, std::span<char> into) {
    for (;;) {
        const auto received = ::recv(Descriptor(socket), into.data(), into.size(), 0);
        if (received > 0) {
            return {TransferState::Moved, static_cast<std::size_t>(received), {}};
        }
        // A zero return is read as the end of the peer's data, so into must not be empty for
        // PeerClosed to mean that.
        if (received == 0) {
            return {TransferState::PeerClosed, 0, {}};
        }
        // EINTR loops to retry. EAGAIN becomes WouldBlock with no error; anything else becomes
        // Failed with errno.
        if (errno != EINTR) {
            return {WouldBlock(errno) ? TransferState::WouldBlock : TransferState::Failed, 0,
                    WouldBlock(errno) ? std::error_code() : LastError()};
        }
    }
}

Transfer SendSome(SocketHandle socket, std::span<const char> bytes) {
    for (;;) {
        const auto sent = ::send(Descriptor(socket), bytes.data(), bytes.size(), kNoSignalSendFlags);
        // A send may move fewer bytes than it was given, and count tells the caller where to
        // resume; an empty span gives Moved with a count of 0.
        if (sent >= 0) {
            return {TransferState::Moved, static_cast<std::size_t>(sent), {}};
        }
        if (errno != EINTR) {
            return {WouldBlock(errno) ? TransferState::WouldBlock : TransferState::Failed, 0,
                    WouldBlock(errno) ? std::error_code() : LastError()};
        }
    }
}

// SHUT_WR leaves receiving open, so the peer's reply can still be read.
void EndSending(SocketHandle socket) {
    ::shutdown(Descriptor(socket), SHUT_WR);
}

void CloseWithReset(Socket& socket) {
    if (socket.IsOpen()) {
        // Linger on with a zero timeout makes close drop unsent data and send a reset.
        const linger abort{1, 0};
        ::setsockopt(Descriptor(socket.Handle()), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    socket.Close();
}

bool IsConnectionRefused(const std::error_code& error) {
    return error == std::errc::connection_refused;
}

std::error_code WaitForSockets(std::span<SocketWait> waits, std::chrono::milliseconds longest) {
    std::vector<pollfd> polled;
    polled.reserve(waits.size());
    // The poll entries match waits index for index, so the results are written back by position.
    for (const SocketWait& wait : waits) {
        polled.push_back(
            {Descriptor(wait.socket), static_cast<short>(wait.forWriting ? POLLOUT : POLLIN), 0});
    }
    // The wait is clamped to 0 to 2^30 ms, so it fits an int and a negative value never becomes
    // poll's endless -1. For example, -5 ms checks once without waiting, and 2^40 ms waits about
    // 12 days.
    const auto timeout =
        static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(longest.count(), 0, 1 << 30));
    if (::poll(polled.data(), polled.size(), timeout) < 0) {
        // Flags are cleared so a result from an earlier wait is not read as ready; EINTR returns
        // no error.
        for (SocketWait& wait : waits) {
            wait.ready = wait.failed = false;
        }
        return errno == EINTR ? std::error_code() : LastError();
    }
    for (std::size_t index = 0; index < waits.size(); ++index) {
        const short found = polled[index].revents;
        // failed and ready are set independently, so POLLERR with POLLIN shows both. POLLHUP
        // counts as ready so that a read can see the peer's end. poll skips a negative descriptor,
        // so a kNoSocket entry stays unset.
        waits[index].failed = (found & (POLLERR | POLLNVAL)) != 0;
        waits[index].ready = (found & (POLLIN | POLLOUT | POLLHUP)) != 0;
    }
    return {};
}

void MarkSocketsCloseOnExec() {
#if defined(__linux__)
    // Each entry in this directory is named by the number of one open descriptor of the process.
    constexpr const char* listing = "/proc/self/fd";
#else
    constexpr const char* listing = "/dev/fd";
#endif
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(listing), &::closedir);
    if (!folder) {
        return;
    }
    // The listing's own descriptor is skipped; it closes when folder goes.
    const int own = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        int descriptor = -1;
        // "." and "..", and names with trailing characters, fail the full-length parse check;
        // fstat then keeps only sockets, so files and pipes keep their flags.
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), descriptor);
        struct stat status {};
        if (error != std::errc() || end != name.data() + name.size() || descriptor == own ||
            ::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) {
            continue;
        }
        SetCloseOnExec(descriptor);
    }
}

} // namespace launcher::platform
