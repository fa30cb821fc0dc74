#include "platform/Sockets.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace launcher::platform {

namespace {

[[maybe_unused]] void SetCloseOnExec(int descriptor) {
    const int flags = ::fcntl(descriptor, F_GETFD, 0);
    if (flags >= 0) {
        ::fcntl(descriptor, F_SETFD, flags | FD_CLOEXEC);
    }
}

} // namespace

int OpenStreamSocket() {
#if defined(SOCK_CLOEXEC)
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    if (descriptor >= 0) {
        SetCloseOnExec(descriptor);
    }
    return descriptor;
#endif
}

int AcceptConnection(int listener) {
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

bool OpenNonBlockingPipe(int (&ends)[2]) {
#if defined(__linux__)
    return ::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0;
#else
    if (::pipe(ends) != 0) {
        return false;
    }
    for (const int end : ends) {
        SetCloseOnExec(end);
        ::fcntl(end, F_SETFL, ::fcntl(end, F_GETFL, 0) | O_NONBLOCK);
    }
    return true;
#endif
}

void KeepSendsFromSignalling([[maybe_unused]] int socket) {
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

int NoSignalSendFlags() {
#if defined(MSG_NOSIGNAL)
    return MSG_NOSIGNAL;
#else
    return 0;
#endif
}

bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

} // namespace launcher::platform
