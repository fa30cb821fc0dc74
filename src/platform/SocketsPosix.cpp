#include "platform/Sockets.h"

#include <cerrno>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace launcher::platform {

namespace {

void SetCloseOnExec(int descriptor) {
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

void MarkSocketsCloseOnExec() {
#if defined(__linux__)
    constexpr const char* listing = "/proc/self/fd";
#else
    constexpr const char* listing = "/dev/fd";
#endif
    const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(listing), &::closedir);
    if (!folder) {
        return;
    }
    const int own = ::dirfd(folder.get());
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        int descriptor = -1;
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
