/*
 * Sockets on Windows, built on Winsock, which starts with the first socket opened through
 * OpenSocketNotInherited, the call OpenStream uses. Sockets are made by WSASocketW without
 * inheritance, and every Socket returned passes through Prepared, which clears the inherit flag
 * again and switches to non-blocking. Winsock has no socketpair call, so ConnectedSocketPair
 * builds the pair from a temporary loopback listener and accepts until the peer is the socket it
 * connected. Errors come from WSAGetLastError in std::system_category, and WSAPoll does the
 * waiting.
 */
#include "platform/Sockets.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>
#include <winsock2.h> // brings windows.h after itself, never the old winsock.h before
#include <ws2tcpip.h>

#ifndef WSA_FLAG_NO_HANDLE_INHERIT
#define WSA_FLAG_NO_HANDLE_INHERIT 0x80
#endif

namespace launcher::platform {

namespace {

// Winsock is started once, before the first socket, and stays up until the process ends.
void StartWinsockOnce() {
    // If WSAStartup fails, the lambda throws, call_once leaves the flag unset, and the next socket
    // tries again. WSAStartup returns its error directly, not through WSAGetLastError.
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA data{};
        if (const int error = WSAStartup(MAKEWORD(2, 2), &data); error != 0) {
            throw std::system_error(error, std::system_category(), "WSAStartup");
        }
    });
}

// Winsock keeps its last error per thread; read it before any other Winsock call.
std::error_code LastError() {
    return {WSAGetLastError(), std::system_category()};
}

[[noreturn]] void ThrowLastError(const char* what) {
    throw std::system_error(LastError(), what);
}

SOCKET Native(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// INVALID_SOCKET maps to kNoSocket, so IsOpen and Close work after a failed socket or accept call.
SocketHandle Handle(SOCKET socket) {
    return socket == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(socket);
}

// Sockets accepted from a listener take its attributes; this makes sure of it for every socket handed
// out, so no started program inherits one.
Socket Prepared(Socket socket) {
    // The result is not checked. Only the switch to non-blocking throws, and the Socket still owns
    // the handle and closes it.
    SetHandleInformation(reinterpret_cast<HANDLE>(Native(socket.Handle())), HANDLE_FLAG_INHERIT, 0);
    u_long nonBlocking = 1;
    if (ioctlsocket(Native(socket.Handle()), FIONBIO, &nonBlocking) != 0) {
        ThrowLastError("ioctlsocket FIONBIO");
    }
    return socket;
}

// An IPv4 TCP stream that is not inherited; a failure is reported under WSASocketW, the call
// behind it.
Socket OpenStream() {
    std::error_code error;
    Socket socket(OpenSocketNotInherited(AF_INET, SOCK_STREAM, IPPROTO_TCP, error));
    if (error) {
        throw std::system_error(error, "WSASocketW");
    }
    return socket;
}

sockaddr_in LoopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The port and address stay in network order, as IsPeerOf and the callers' ntohs expect.
sockaddr_in BoundAddress(SOCKET socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ThrowLastError("getsockname");
    }
    return address;
}

// Another program on this machine may connect to a loopback listener too: the pair is only taken when
// the accepted peer is the socket that connected.
bool IsPeerOf(SOCKET accepted, SOCKET connected) {
    sockaddr_in peer{};
    int length = sizeof peer;
    if (getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
        return false;
    }
    const sockaddr_in own = BoundAddress(connected);
    return peer.sin_port == own.sin_port && peer.sin_addr.s_addr == own.sin_addr.s_addr;
}

} // namespace

std::error_code Socket::Close() {
    if (handle_ == kNoSocket) {
        return {};
    }
    // The handle is cleared before closesocket, so a failure still leaves the Socket empty.
    if (closesocket(Native(std::exchange(handle_, kNoSocket))) != 0) {
        return LastError();
    }
    return {};
}

SocketHandle OpenSocketNotInherited(int family, int type, int protocol, std::error_code& error) {
    StartWinsockOnce();
    // WSA_FLAG_OVERLAPPED matches what socket() gives by default, and the no-inherit flag keeps
    // the handle from started programs from the moment it exists.
    const SOCKET socket =
        WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    error = socket == INVALID_SOCKET ? LastError() : std::error_code();
    return Handle(socket);
}

LoopbackListening ListenOnLoopback() {
    // Prepared runs before bind, so the listener is non-blocking and AcceptWaiting gets
    // WSAEWOULDBLOCK when no connection waits.
    LoopbackListening listening{Prepared(OpenStream()), 0};
    const SOCKET socket = Native(listening.socket.Handle());
    const sockaddr_in address = LoopbackAddress(0);
    if (bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowLastError("bind 127.0.0.1");
    }
    if (listen(socket, SOMAXCONN) != 0) {
        ThrowLastError("listen");
    }
    listening.port = ntohs(BoundAddress(socket).sin_port);
    return listening;
}

Socket ConnectToLoopback(std::uint16_t port) {
    Socket connected = OpenStream();
    const sockaddr_in address = LoopbackAddress(port);
    // connect blocks because OpenStream's socket is not prepared yet; Prepared makes it
    // non-blocking afterwards.
    if (connect(Native(connected.Handle()), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        ThrowLastError("connect 127.0.0.1");
    }
    return Prepared(std::move(connected));
}

std::pair<Socket, Socket> ConnectedSocketPair() {
    // A temporary listener with a backlog of 1 on a port the system picks; it closes when the
    // function returns, after both ends exist.
    const Socket listener = OpenStream();
    const sockaddr_in any = LoopbackAddress(0);
    if (bind(Native(listener.Handle()), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
        listen(Native(listener.Handle()), 1) != 0) {
        ThrowLastError("listen 127.0.0.1");
    }
    // The bound address gives the port that connect must reach.
    const sockaddr_in address = BoundAddress(Native(listener.Handle()));
    Socket connected = OpenStream();
    if (connect(Native(connected.Handle()), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
        0) {
        ThrowLastError("connect 127.0.0.1");
    }
    // The listener still blocks, so this waits for the connection just made (or one that came first).
    for (;;) {
        // An accepted socket that is not the peer is closed when the loop goes round again.
        Socket accepted(Handle(accept(Native(listener.Handle()), nullptr, nullptr)));
        if (!accepted.IsOpen()) {
            ThrowLastError("accept");
        }
        if (IsPeerOf(Native(accepted.Handle()), Native(connected.Handle()))) {
            // Both ends become non-blocking; the connecting end is first in the pair.
            return {Prepared(std::move(connected)), Prepared(std::move(accepted))};
        }
    }
}

Accepted AcceptWaiting(SocketHandle listener) {
    for (;;) {
        Socket accepted(Handle(accept(Native(listener), nullptr, nullptr)));
        if (accepted.IsOpen()) {
            return {Prepared(std::move(accepted)), {}};
        }
        const int error = WSAGetLastError();
        if (error == WSAEINTR || error == WSAECONNRESET) { // WSAECONNRESET: the peer gave up in the backlog
            continue;
        }
        if (error == WSAEWOULDBLOCK) {
            return {};
        }
        return {Socket(), std::error_code(error, std::system_category())};
    }
}

Transfer ReceiveSome(SocketHandle socket, std::span<char> into) {
    // recv takes an int length, so at most 2^30 bytes are asked for at once; a 3 GiB span reads at
    // most 1 GiB, and count says how much arrived.
    const int wanted = static_cast<int>(std::min<std::size_t>(into.size(), 1 << 30));
    const int received = recv(Native(socket), into.data(), wanted, 0);
    if (received > 0) {
        return {TransferState::Moved, static_cast<std::size_t>(received), {}};
    }
    if (received == 0) {
        return {TransferState::PeerClosed, 0, {}};
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return {TransferState::WouldBlock, 0, {}};
    }
    return {TransferState::Failed, 0, LastError()};
}

Transfer SendSome(SocketHandle socket, std::span<const char> bytes) {
    const int wanted = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    // No flag is needed against signals: when the peer has gone, Winsock raises none and the send
    // fails.
    const int sent = send(Native(socket), bytes.data(), wanted, 0);
    if (sent >= 0) {
        return {TransferState::Moved, static_cast<std::size_t>(sent), {}};
    }
    if (WSAGetLastError() == WSAEWOULDBLOCK) {
        return {TransferState::WouldBlock, 0, {}};
    }
    return {TransferState::Failed, 0, LastError()};
}

void EndSending(SocketHandle socket) {
    // SD_SEND leaves receiving open for the peer's reply.
    shutdown(Native(socket), SD_SEND);
}

void CloseWithReset(Socket& socket) {
    if (socket.IsOpen()) {
        // Linger on with a zero timeout makes closesocket reset the connection and discard unsent
        // data.
        const linger abort{1, 0};
        setsockopt(Native(socket.Handle()), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort),
                   sizeof abort);
    }
    socket.Close();
}

// Winsock's errors keep their own numbers, which the standard library does not map to std::errc.
bool IsConnectionRefused(const std::error_code& error) {
    return error == std::error_code(WSAECONNREFUSED, std::system_category()) ||
           error == std::errc::connection_refused;
}

std::error_code WaitForSockets(std::span<SocketWait> waits, std::chrono::milliseconds longest) {
    std::vector<WSAPOLLFD> polled;
    polled.reserve(waits.size());
    for (const SocketWait& wait : waits) {
        polled.push_back(
            {Native(wait.socket), static_cast<SHORT>(wait.forWriting ? POLLWRNORM : POLLRDNORM), 0});
    }
    // The wait is clamped to 0 to 2^30 ms: a negative value becomes a check without waiting, and
    // the value fits an INT.
    const auto timeout =
        static_cast<INT>(std::clamp<std::chrono::milliseconds::rep>(longest.count(), 0, 1 << 30));
    if (WSAPoll(polled.data(), static_cast<ULONG>(polled.size()), timeout) == SOCKET_ERROR) {
        for (SocketWait& wait : waits) {
            wait.ready = wait.failed = false;
        }
        // A wait cut short returns no error with every flag cleared, so the caller can wait again.
        return WSAGetLastError() == WSAEINTR ? std::error_code() : LastError();
    }
    for (std::size_t index = 0; index < waits.size(); ++index) {
        const SHORT found = polled[index].revents;
        // failed and ready are set independently, so a socket with an error and a hang-up shows
        // both.
        waits[index].failed = (found & (POLLERR | POLLNVAL)) != 0;
        waits[index].ready = (found & (POLLRDNORM | POLLWRNORM | POLLHUP)) != 0;
    }
    return {};
}

// Every socket here is already non-inheritable through WSA_FLAG_NO_HANDLE_INHERIT or Prepared, so
// there is nothing to mark.
void MarkSocketsCloseOnExec() {}

} // namespace launcher::platform
