#include "platform/ProcessStarter.h"

#include <stdexcept>
#include <utility>

// What does not depend on the operating system; the rest is in ProcessStarterPosix.cpp and
// ProcessStarterWindows.cpp.

namespace launcher::platform {

ChildProcess::ChildProcess(std::shared_ptr<ChildState> child) : child_(std::move(child)) {}

ChildProcess::~ChildProcess() = default;
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

void ChildProcess::Release() {
    child_.reset();
}

ChildState& ChildProcess::Child() const {
    if (!child_) {
        throw std::logic_error("Der Prozess wurde bereits freigegeben");
    }
    return *child_;
}

} // namespace launcher::platform
