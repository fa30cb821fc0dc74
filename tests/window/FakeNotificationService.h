#pragma once

// A desktop notification service of the test's own: the owner of org.freedesktop.Notifications on a
// bus, recording what it was asked to show.

#include "WindowSession.h"

#include <memory>
#include <string>

namespace launcher::testkit {

class FakeNotificationService {
public:
    // Owns the service's name on the bus before it returns.
    explicit FakeNotificationService(const std::string& busAddress);
    ~FakeNotificationService();
    FakeNotificationService(const FakeNotificationService&) = delete;
    FakeNotificationService& operator=(const FakeNotificationService&) = delete;

    // One entry per notification: summary + "|" + body.
    const Inbox& Shown() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace launcher::testkit
