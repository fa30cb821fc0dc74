/*
 * Implements the non-blocking loopback listener and its connections. Each wait is bounded by a
 * WaitLimit: ThrowIfFired checks it before every try, and StopWakeup turns a stop request into a
 * readable socket so a socket wait wakes at once instead of at the deadline. TryAccept hands out a
 * waiting connection as a LoopbackConnection, which reads only what has arrived, writes with
 * bounded waits for room, and drains unread input before it closes.
 */
#include "cloud/LoopbackListener.h"

#include "platform/Deadline.h"

#include <algorithm>
#include <array>
#include <utility>

namespace launcher::cloud {

namespace {

// The prefix passed in already ends in ": ", so the result reads as prefix followed by the
// system's message.
std::string Described(std::string_view what, const std::error_code& error) {
    std::string text(what);
    text += error.message();
    return text;
}

} // namespace

// The stop request is checked before the deadline, so when both have fired the message reports the
// stop.
void ThrowIfFired(const WaitLimit& limit) {
    if (limit.stop.stop_requested()) {
        throw LoopbackError("Das Warten wurde abgebrochen.");
    }
    if (std::chrono::steady_clock::now() >= limit.deadline) {
        throw LoopbackError("Die Wartezeit ist abgelaufen.");
    }
}

// Runs as the stop callback, possibly on the thread that requests the stop, and writes one byte so
// the read end becomes readable.
void StopWakeup::WakeWriter::operator()() const noexcept {
    const char signal = 1;
    platform::SendSome(socket, std::span(&signal, 1));
}

// pair_ is declared before callback_, so the sockets exist when the callback registers. A stop
// requested earlier runs the writer at once inside this constructor. Destruction runs in reverse,
// unregistering the callback before the sockets close.
StopWakeup::StopWakeup(std::stop_token stop)
    : pair_(platform::ConnectedSocketPair()), callback_(std::move(stop), WakeWriter{pair_.second.Handle()}) {}

// Each receive asks for at most 4096 bytes and never more than the room left: with 5000 bytes held
// and maxBytes 8192, it asks for 3192. Open is returned both when nothing more is there and when
// the cap is reached, so callers tell these apart by the text's size.
LoopbackConnection::ReadState LoopbackConnection::ReadAvailable(std::string& into, std::size_t maxBytes) {
    std::array<char, 4096> chunk{};
    while (into.size() < maxBytes) {
        const auto wanted = std::min(chunk.size(), maxBytes - into.size());
        const auto received = platform::ReceiveSome(socket_.Handle(), std::span(chunk.data(), wanted));
        switch (received.state) {
        case platform::TransferState::Moved:
            into.append(chunk.data(), received.count);
            break;
        case platform::TransferState::PeerClosed:
            return ReadState::PeerClosed;
        case platform::TransferState::WouldBlock:
            return ReadState::Open;
        case platform::TransferState::Failed:
            throw LoopbackError(Described("Lesen von der Verbindung fehlgeschlagen: ", received.error));
        }
    }
    return ReadState::Open;
}

void LoopbackConnection::WriteAll(std::string_view bytes, const WaitLimit& limit) {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Die Verbindung ist bereits geschlossen.");
    }
    // The socket pair is made only on the first WouldBlock and is reused for every later wait in
    // this call.
    std::optional<StopWakeup> wakeup; // only needed when the socket has no room
    while (!bytes.empty()) {
        // Checked on every round, including right after a wait returns, so a fired stop or
        // deadline ends the loop with LoopbackError.
        ThrowIfFired(limit);
        const auto sent = platform::SendSome(socket_.Handle(), bytes);
        if (sent.state == platform::TransferState::Moved) {
            bytes.remove_prefix(sent.count);
            continue;
        }
        if (sent.state != platform::TransferState::WouldBlock) {
            throw LoopbackError(Described("Schreiben auf die Verbindung fehlgeschlagen: ", sent.error));
        }
        if (!wakeup) {
            wakeup.emplace(limit.stop);
        }
        std::array waits{platform::SocketWait{.socket = socket_.Handle(), .forWriting = true},
                         platform::SocketWait{.socket = wakeup->Handle()}};
        // The wait ends when the socket has room, the wakeup becomes readable or the time left to
        // the deadline runs out. The loop then retries the send, and ThrowIfFired decides whether
        // the limit fired.
        if (const auto error = platform::WaitForSockets(
                waits, std::chrono::milliseconds(platform::MillisecondsUntil(limit.deadline)))) {
            throw LoopbackError(Described("Warten auf die Verbindung fehlgeschlagen: ", error));
        }
    }
}

void LoopbackConnection::Close() {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Die Verbindung ist bereits geschlossen.");
    }
    // Only what has already arrived is drained, up to 64 KiB. A read failure is swallowed and the
    // close still goes ahead.
    std::string unread;
    try {
        ReadAvailable(unread, 64 * 1024);
    } catch (const LoopbackError&) {
        // A peer that already went away needs no orderly end.
    }
    // The sending direction is ended before the close, so the peer sees an end of stream after the
    // last written byte.
    platform::EndSending(socket_.Handle());
    if (const auto error = socket_.Close()) {
        throw LoopbackError(Described("Die Verbindung konnte nicht geschlossen werden: ", error));
    }
}

// The port the system picked is kept here; it goes into the redirect address of the sign-in.
LoopbackListener::LoopbackListener() {
    auto listening = platform::ListenOnLoopback();
    socket_ = std::move(listening.socket);
    port_ = listening.port;
}

std::optional<LoopbackConnection> LoopbackListener::TryAccept() {
    if (!socket_.IsOpen()) {
        throw LoopbackError("Der Listener ist bereits geschlossen.");
    }
    auto accepted = platform::AcceptWaiting(socket_.Handle());
    if (accepted.error) {
        throw LoopbackError(Described("Annehmen einer Verbindung fehlgeschlagen: ", accepted.error));
    }
    // An accept without error that still holds no open socket means no connection was waiting.
    if (!accepted.connection.IsOpen()) {
        return std::nullopt;
    }
    return LoopbackConnection(std::move(accepted.connection));
}

} // namespace launcher::cloud
