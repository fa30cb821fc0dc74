#include "cloud/LoopbackListener.h"

#include "common/Deadline.h"
#include "platform/Sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace launcher::cloud {

namespace {
std::string SystemMessage(int error) {
    return std::system_category().message(error);
}

void MakeNonBlocking(int descriptor) {
    const int flags = fcntl(descriptor, F_GETFL, 0);
    if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        throw LoopbackError("Der Socket konnte nicht umgestellt werden: " + SystemMessage(errno));
    }
    platform::KeepSendsFromSignalling(descriptor);
}

[[noreturn]] void ThrowSystemError(const char* what) {
    throw std::system_error(errno, std::system_category(), what);
}

void OpenPipe(int (&ends)[2]) {
    if (!platform::OpenNonBlockingPipe(ends)) {
        ThrowSystemError("pipe");
    }
}

} // namespace

UniqueDescriptor::~UniqueDescriptor() {
    Close();
}

UniqueDescriptor::UniqueDescriptor(UniqueDescriptor&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)) {}

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
        Close();
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

bool UniqueDescriptor::Close() {
    if (descriptor_ < 0) {
        return true;
    }
    // The descriptor is released even when close reports an error; retrying could close a reused one.
    return ::close(std::exchange(descriptor_, -1)) == 0;
}

void ThrowIfFired(const WaitLimit& limit) {
    if (limit.stop.stop_requested()) {
        throw LoopbackError("Das Warten wurde abgebrochen.");
    }
    if (std::chrono::steady_clock::now() >= limit.deadline) {
        throw LoopbackError("Die Wartezeit ist abgelaufen.");
    }
}

StopWakeup::Pipe StopWakeup::MakePipe() {
    int ends[2] = {-1, -1};
    OpenPipe(ends);
    return Pipe{UniqueDescriptor(ends[0]), UniqueDescriptor(ends[1])};
}

void StopWakeup::WakeWriter::operator()() const noexcept {
    const char signal = 1;
    [[maybe_unused]] const auto written = ::write(descriptor, &signal, 1);
}

StopWakeup::StopWakeup(std::stop_token stop)
    : pipe_(MakePipe()), callback_(std::move(stop), WakeWriter{pipe_.writeEnd.Get()}) {}

LoopbackConnection::LoopbackConnection(UniqueDescriptor socket) : socket_(std::move(socket)) {
    MakeNonBlocking(socket_.Get());
}

LoopbackConnection::ReadState LoopbackConnection::ReadAvailable(std::string& into, std::size_t maxBytes) {
    char chunk[4096];
    while (into.size() < maxBytes) {
        const auto wanted = std::min(sizeof chunk, maxBytes - into.size());
        const auto received = ::recv(socket_.Get(), chunk, wanted, 0);
        if (received > 0) {
            into.append(chunk, static_cast<std::size_t>(received));
        } else if (received == 0) {
            return ReadState::PeerClosed;
        } else if (errno == EINTR) {
            continue;
        } else if (platform::WouldBlock(errno)) {
            return ReadState::Open;
        } else {
            throw LoopbackError("Lesen von der Verbindung fehlgeschlagen: " + SystemMessage(errno));
        }
    }
    return ReadState::Open;
}

void LoopbackConnection::WriteAll(std::string_view bytes, const WaitLimit& limit) {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Die Verbindung ist bereits geschlossen.");
    }
    std::optional<StopWakeup> wakeup; // only needed when the socket has no room
    while (!bytes.empty()) {
        ThrowIfFired(limit);
        const auto sent = ::send(socket_.Get(), bytes.data(), bytes.size(), platform::NoSignalSendFlags());
        if (sent >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (!platform::WouldBlock(errno)) {
            throw LoopbackError("Schreiben auf die Verbindung fehlgeschlagen: " + SystemMessage(errno));
        }
        if (!wakeup) {
            wakeup.emplace(limit.stop);
        }
        pollfd waits[2] = {{socket_.Get(), POLLOUT, 0}, {wakeup->Descriptor(), POLLIN, 0}};
        if (::poll(waits, 2, MillisecondsUntil(limit.deadline)) < 0 && errno != EINTR) {
            throw LoopbackError("Warten auf die Verbindung fehlgeschlagen: " + SystemMessage(errno));
        }
    }
}

void LoopbackConnection::Close() {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Die Verbindung ist bereits geschlossen.");
    }
    std::string unread;
    try {
        ReadAvailable(unread, 64 * 1024);
    } catch (const LoopbackError&) {
        // A peer that already went away needs no orderly end.
    }
    ::shutdown(socket_.Get(), SHUT_WR);
    if (!socket_.Close()) {
        throw LoopbackError("Die Verbindung konnte nicht geschlossen werden: " + SystemMessage(errno));
    }
}

LoopbackListener::LoopbackListener() {
    socket_ = UniqueDescriptor(platform::OpenStreamSocket());
    if (!socket_.IsOpen()) {
        ThrowSystemError("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ThrowSystemError("bind 127.0.0.1");
    }
    if (::listen(socket_.Get(), SOMAXCONN) != 0) {
        ThrowSystemError("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ThrowSystemError("getsockname");
    }
    port_ = ntohs(address.sin_port);
    const int flags = fcntl(socket_.Get(), F_GETFL, 0);
    if (flags < 0 || fcntl(socket_.Get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        ThrowSystemError("fcntl");
    }
}

std::optional<LoopbackConnection> LoopbackListener::TryAccept() {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Der Listener ist bereits geschlossen.");
    }
    for (;;) {
        UniqueDescriptor accepted(platform::AcceptConnection(socket_.Get()));
        if (accepted.IsOpen()) {
            return LoopbackConnection(std::move(accepted));
        }
        if (errno == EINTR || errno == ECONNABORTED) { // ECONNABORTED: the peer gave up in the backlog
            continue;
        }
        if (platform::WouldBlock(errno)) {
            return std::nullopt;
        }
        throw LoopbackError("Annehmen einer Verbindung fehlgeschlagen: " + SystemMessage(errno));
    }
}

} // namespace launcher::cloud
