#include "ui/StopSignals.h"

#include <exception>
#include <glib-unix.h>
#include <glib.h>

namespace launcher::ui {

StopSignalWatch::StopSignalWatch(std::function<void()> handler) : handler_(std::move(handler)) {
    for (const int signal : stopSignals) {
        sources_.push_back(g_unix_signal_add(signal, &StopSignalWatch::OnSignal, this));
    }
}

StopSignalWatch::~StopSignalWatch() {
    for (const unsigned int source : sources_) {
        g_source_remove(source);
    }
}

gboolean StopSignalWatch::OnSignal(gpointer data) noexcept {
    try {
        static_cast<StopSignalWatch*>(data)->handler_();
    } catch (...) {
        std::terminate();
    }
    // A repeated request asks again, as a repeated click on a close button does.
    return G_SOURCE_CONTINUE;
}

} // namespace launcher::ui
