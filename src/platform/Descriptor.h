#pragma once

// An owned POSIX file descriptor, closed when its owner goes. For the POSIX files of this folder.

#include <cerrno>
#include <unistd.h>
#include <utility>

namespace launcher::platform {

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
    ~Descriptor() { Close(); }
    Descriptor(Descriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    // The descriptor held so far is closed at once, as a socket's or a file handle's is.
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            Close();
            descriptor_ = std::exchange(other.descriptor_, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const { return descriptor_; }
    // Gives the descriptor up to a new owner.
    int Release() { return std::exchange(descriptor_, -1); }
    explicit operator bool() const { return descriptor_ >= 0; }
    // Closes now and tells whether the kernel reported a failure (an error of a delayed write, say).
    int Close() {
        if (descriptor_ < 0) {
            return 0;
        }
        const int result = ::close(std::exchange(descriptor_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }

private:
    int descriptor_ = -1;
};

} // namespace launcher::platform
