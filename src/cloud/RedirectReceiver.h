#pragma once

// Receives the provider's answer on the loopback listener: the browser's GET of the redirect URI.

#include "cloud/AuthorizationRequest.h"
#include "cloud/LoopbackListener.h"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace launcher::cloud {

inline constexpr std::size_t kReceiveBufferSize = 8192;
// Browsers open speculative connections that may never send a request; at most this many are kept
// open at once, the oldest gives way to a new one.
inline constexpr std::size_t kMaxOpenConnections = 32;
inline constexpr std::chrono::milliseconds kDefaultIdleConnectionLimit = std::chrono::seconds(10);

// Waits for the request to the callback path with a query, answers it with the page that ends the
// sign-in and yields its query parameters. All connections are served side by side: another request
// (a favicon, the path without a query, garbage) gets the "not found" page at once, a connection
// that has sent no complete request line within idleConnectionLimit gets it then, and neither holds
// the callback back.
//
// Yields nothing, after a line on standard error, when the limit fires, the listener fails or the
// answer to the callback cannot be written.
std::optional<QueryMap>
WaitForRedirect(LoopbackListener& listener, const WaitLimit& limit,
                std::chrono::milliseconds idleConnectionLimit = kDefaultIdleConnectionLimit);

// The whole HTTP answer: head with the body's length in bytes, and the small HTML page with the text.
std::string FormatRedirectPage(std::string_view status, std::string_view text);

// Writes the answer to the connection. Throws LoopbackError.
void WriteRedirectPage(LoopbackConnection& connection, std::string_view status, std::string_view text,
                       const WaitLimit& limit);

// The request target of received request bytes: the second blank-separated piece of the first line;
// bytes outside ASCII read as "?". Nothing when the line has fewer than two pieces.
std::optional<std::string> RequestTargetOf(std::string_view received);

} // namespace launcher::cloud
