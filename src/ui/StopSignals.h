#pragma once

// The system's requests to stop (SIGTERM, SIGINT, SIGHUP) as calls on the window thread.
//
// While a watch exists, these signals no longer end the process: each one runs the handler on the
// thread that runs GLib's default main context (the window thread). Once the last watch is gone, GLib
// gives the signals their default action back.

#include <array>
#include <csignal>
#include <functional>
#include <vector>

namespace launcher::ui {

inline constexpr std::array<int, 3> stopSignals = {SIGTERM, SIGINT, SIGHUP};

class StopSignalWatch {
public:
    // Created and destroyed on the window thread. A handler must not throw.
    explicit StopSignalWatch(std::function<void()> handler);
    ~StopSignalWatch();
    StopSignalWatch(const StopSignalWatch&) = delete;
    StopSignalWatch& operator=(const StopSignalWatch&) = delete;

private:
    // The signal sources' callback (a gboolean with a gpointer).
    static int OnSignal(void* data) noexcept;

    std::function<void()> handler_;
    std::vector<unsigned int> sources_;
};

} // namespace launcher::ui
