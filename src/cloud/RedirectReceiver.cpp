/*
 * Runs the loopback side of the browser sign-in. WaitForRedirect builds a RedirectWait, which
 * polls the listener, a stop wakeup socket and every accepted connection in one wait set, so
 * several browser connections are read side by side. Each readable connection gathers bytes until
 * a line end, a closed peer or the buffer size. Its request target then decides between the
 * sign-in page, whose query becomes the result, and the not-found page. Idle connections get
 * not-found at their deadline, and beyond the connection cap the oldest gives way. A LoopbackError
 * ends the whole wait with a line on standard error and nothing.
 */
#include "cloud/RedirectReceiver.h"

#include "platform/Deadline.h"

#include <algorithm>
#include <iostream>
#include <utility>
#include <vector>

namespace launcher::cloud {

namespace {
constexpr std::string_view kAnsweredStatus = "200 OK";
constexpr std::string_view kAnsweredText =
    "Anmeldung abgeschlossen - dieses Fenster kann geschlossen werden.";
constexpr std::string_view kNotFoundStatus = "404 Not Found";
constexpr std::string_view kNotFoundText = "Diese Adresse gehört nicht zum Varnholm Launcher.";

// True once any CR or LF has arrived, so a request line ended by a bare LF also counts as
// complete.
bool HoldsLineEnd(std::string_view received) {
    return received.find_first_of("\r\n") != std::string_view::npos;
}

// Only the callback path directly followed by "?" counts, so the bare path without a query gets
// the not-found page.
bool IsCallbackTarget(std::string_view target) {
    const std::string prefix = std::string(kCallbackPath) + "?";
    return target.size() >= prefix.size() && target.starts_with(prefix);
}

// An accepted connection that has not been answered yet: the bytes read so far, and the moment it
// is answered not-found if its request line is still incomplete.
struct PendingConnection {
    LoopbackConnection connection;
    std::string received;
    std::chrono::steady_clock::time_point idleDeadline;
};

// One wait: the listener and every open connection are polled together, so no single connection
// can hold the others back.
class RedirectWait {
public:
    // The wakeup socket is built from the limit's stop token and joins every wait set, so a stop
    // request can end the poll.
    RedirectWait(LoopbackListener& listener, const WaitLimit& limit, std::chrono::milliseconds idleLimit)
        : listener_(listener), limit_(limit), idleLimit_(idleLimit), wakeup_(limit.stop) {}

    // The limit is checked again after the poll because the deadline or stop may fire during it.
    // Readable connections are served before idle ones are pruned and before new ones are
    // accepted, because ServeReadable indexes this round's wait set by the positions in pending_.
    // Erasing or appending first would shift that mapping.
    QueryMap Run() {
        for (;;) {
            ThrowIfFired(limit_);
            std::vector<platform::SocketWait> waits = WaitSet();
            // The poll sleeps at most until the earliest deadline, so an idle connection is
            // answered on time without extra wakeups.
            if (const auto error =
                    platform::WaitForSockets(waits, std::chrono::milliseconds(platform::MillisecondsUntil(
                                                        NextDeadline(), std::chrono::minutes(1))))) {
                throw LoopbackError("Warten auf Verbindungen fehlgeschlagen: " + error.message());
            }
            ThrowIfFired(limit_);
            if (auto answer = ServeReadable(waits)) {
                return *std::move(answer);
            }
            AnswerIdleConnections();
            // Checked only after serving, so a callback already read in this round is returned
            // even when the listener reports a failure.
            if (waits[0].failed) {
                throw LoopbackError("Der Listener meldet einen Fehler.");
            }
            if (waits[0].ready) {
                AcceptWaiting();
            }
        }
    }

private:
    // Example: with the wait limit 9 minutes away and one connection idle-due in 4 seconds, the
    // poll wakes after 4 seconds.
    std::chrono::steady_clock::time_point NextDeadline() const {
        auto next = limit_.deadline;
        for (const auto& pending : pending_) {
            next = std::min(next, pending.idleDeadline);
        }
        return next;
    }

    // Index 0 is the listener and index 1 is the wakeup socket; pending_[i] sits at waits[i + 2],
    // which ServeReadable relies on.
    std::vector<platform::SocketWait> WaitSet() const {
        std::vector<platform::SocketWait> waits;
        waits.reserve(pending_.size() + 2);
        waits.push_back({.socket = listener_.Handle()});
        waits.push_back({.socket = wakeup_.Handle()});
        for (const auto& pending : pending_) {
            waits.push_back({.socket = pending.connection.Handle()});
        }
        return waits;
    }

    // Reads from every connection that has something; answers those whose request line is complete.
    std::optional<QueryMap> ServeReadable(const std::vector<platform::SocketWait>& waits) {
        std::vector<PendingConnection> stillOpen;
        std::optional<QueryMap> answer;
        for (std::size_t index = 0; index < pending_.size(); ++index) {
            auto& pending = pending_[index];
            // Once an answer is found, the remaining connections are kept unread. A failed socket
            // is read as well, so its error drops it in the catch below.
            if (answer || !(waits[index + 2].ready || waits[index + 2].failed)) {
                stillOpen.push_back(std::move(pending));
                continue;
            }
            LoopbackConnection::ReadState state{};
            try {
                state = pending.connection.ReadAvailable(pending.received, kReceiveBufferSize);
            } catch (const LoopbackError&) {
                continue; // a connection that broke before its request was read is simply dropped
            }
            // The read also counts as complete at 8192 bytes without a line end; the target is
            // then parsed from what there is, so the buffer never grows past that size.
            const bool complete = state == LoopbackConnection::ReadState::PeerClosed ||
                                  HoldsLineEnd(pending.received) ||
                                  pending.received.size() >= kReceiveBufferSize;
            if (!complete) {
                stillOpen.push_back(std::move(pending));
                continue;
            }
            // No target, or any target other than the callback, gets the not-found page and the
            // connection is closed.
            const auto target = RequestTargetOf(pending.received);
            if (target && IsCallbackTarget(*target)) {
                // If writing this page throws, the LoopbackError leaves ServeReadable and
                // WaitForRedirect yields nothing.
                WriteRedirectPage(pending.connection, kAnsweredStatus, kAnsweredText, limit_);
                pending.connection.Close();
                // Everything after the callback path and its "?" is parsed. For example, the
                // target "<path>?code=x&state=y" passes "code=x&state=y" to ParseQuery.
                answer = ParseQuery(std::string_view(*target).substr(kCallbackPath.size() + 1));
            } else {
                AnswerNotFound(pending.connection);
            }
        }
        // Connections that were answered or dropped are left out; those kept stay in acceptance
        // order, so the front remains the oldest.
        pending_ = std::move(stillOpen);
        return answer;
    }

    // A connection past its idle deadline, such as a speculative one that sent nothing within the
    // default 10 seconds, is answered not-found and dropped.
    void AnswerIdleConnections() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(pending_, [&](PendingConnection& pending) {
            if (pending.idleDeadline > now) {
                return false;
            }
            AnswerNotFound(pending.connection);
            return true;
        });
    }

    // Accepts until TryAccept yields nothing. At 32 open connections the front one, the oldest, is
    // answered and removed before the new one is added.
    void AcceptWaiting() {
        while (auto connection = listener_.TryAccept()) {
            if (pending_.size() >= kMaxOpenConnections) {
                AnswerNotFound(pending_.front().connection);
                pending_.erase(pending_.begin());
            }
            pending_.push_back(
                PendingConnection{std::move(*connection), {}, std::chrono::steady_clock::now() + idleLimit_});
        }
    }

    // Failures here only concern a connection that is not the answer; it is given up.
    void AnswerNotFound(LoopbackConnection& connection) {
        try {
            WriteRedirectPage(connection, kNotFoundStatus, kNotFoundText, limit_);
            connection.Close();
        } catch (const LoopbackError&) {
        }
    }

    LoopbackListener& listener_;
    // Held by reference; the caller's WaitLimit and listener must outlive the wait.
    const WaitLimit& limit_;
    std::chrono::milliseconds idleLimit_;
    StopWakeup wakeup_;
    std::vector<PendingConnection> pending_;
};
} // namespace

std::optional<QueryMap> WaitForRedirect(LoopbackListener& listener, const WaitLimit& limit,
                                        std::chrono::milliseconds idleConnectionLimit) {
    try {
        RedirectWait wait(listener, limit, idleConnectionLimit);
        return wait.Run();
    } catch (const LoopbackError& error) {
        std::cerr << "Warten auf die Antwort des Anmeldedienstes beendet: '" << error.what() << "'"
                  << std::endl;
        return std::nullopt;
    }
}

// Content-Length counts the body's bytes, so UTF-8 letters outside ASCII count with all their
// bytes. "Connection: close" tells the browser the socket ends after the page.
std::string FormatRedirectPage(std::string_view status, std::string_view text) {
    std::string body;
    body += "<!DOCTYPE html>\n";
    body += R"(<html lang="de"><head><meta charset="utf-8"><title>Varnholm Launcher</title></head>)";
    body += "\n";
    body += R"(<body style="font-family:sans-serif;text-align:center;padding-top:4em"><p>)";
    body += text;
    body += "</p></body></html>";
    std::string page = "HTTP/1.1 ";
    page += status;
    page += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
    page += std::to_string(body.size());
    page += "\r\nConnection: close\r\n\r\n";
    page += body;
    return page;
}

void WriteRedirectPage(LoopbackConnection& connection, std::string_view status, std::string_view text,
                       const WaitLimit& limit) {
    connection.WriteAll(FormatRedirectPage(status, text), limit);
}

// Example: "GET /cb?code=a HTTP/1.1\r\n" yields "/cb?code=a". "GET /cb" with no second blank
// yields "/cb" up to the line end. "GARBAGE" has no blank and yields nothing.
std::optional<std::string> RequestTargetOf(std::string_view received) {
    std::string firstLine(received.substr(0, received.find_first_of("\r\n")));
    std::replace_if(
        firstLine.begin(), firstLine.end(), [](char byte) { return static_cast<unsigned char>(byte) > 0x7F; },
        '?');
    const auto firstBlank = firstLine.find(' ');
    if (firstBlank == std::string::npos) {
        return std::nullopt;
    }
    const auto secondBlank = firstLine.find(' ', firstBlank + 1);
    return firstLine.substr(firstBlank + 1, secondBlank == std::string::npos ? std::string::npos
                                                                             : secondBlank - firstBlank - 1);
}

} // namespace launcher::cloud
