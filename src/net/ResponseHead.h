#pragma once

// The heads of an HTTP answer as libcurl hands them over: one line at a time, every head of the exchange
// (redirects, interim answers) in turn, then the trailers of a chunked body.

#include "net/HttpClient.h"

#include <optional>
#include <string>
#include <string_view>

namespace launcher::net {

// "HTTP/1.1 404 Not Found", "HTTP/2 200": the version, exactly three digits, and an optional reason,
// separated by blanks or tabs.
struct StatusLine {
    std::string httpVersion;
    int statusCode = 0;
    // The reason as sent, trimmed; the standard phrase when the line has none.
    std::string reasonPhrase;
};

// Nothing when the line is not a status line of that form.
std::optional<StatusLine> ParseStatusLine(std::string_view line);

// Reads the head lines of one exchange into a response's version, status, reason and headers.
//
// Each head is ended by an empty line. Only the first line of a head is its status line, and a new head
// starts the headers anew, so the response ends up with the last head. After a head, lines that do not
// start a new one are trailers of a chunked body and are left out. A folded line continues the value of
// the header before it, joined with one blank.
class ResponseHeadReader {
public:
    // One line, with or without its line end. False when the answer is refused: a head that does not
    // start with a status line, or a folded line before any header; Refusal() then says why.
    bool ReadLine(std::string_view line, HttpResponse& response);

    // Why the answer was refused; empty while it is not.
    const std::string& Refusal() const { return refusal_; }

private:
    bool StartHead(std::string_view line, HttpResponse& response);
    bool Continuation(std::string_view text, HttpResponse& response);

    bool expectingStatusLine_ = true;
    bool sawHead_ = false;
    std::string refusal_;
};

} // namespace launcher::net
