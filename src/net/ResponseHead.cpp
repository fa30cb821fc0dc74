/*
 * Turns the header lines that libcurl delivers one at a time into a response's version, status,
 * reason and headers. ReadLine keeps state across calls. expectingStatusLine_ is true at the start
 * and after each empty line, and sawHead_ is set once the first head begins. StartHead replaces
 * the status fields and clears the headers, so an earlier head such as a redirect is dropped. A
 * refused line stores a message in refusal_ and returns false.
 */
#include "net/ResponseHead.h"

#include "common/Text.h"

#include <algorithm>
#include <utility>

namespace launcher::net {
namespace {

bool IsDigit(char character) {
    return character >= '0' && character <= '9';
}

bool IsBlankOrTab(char character) {
    return character == ' ' || character == '\t';
}

std::string_view WithoutLineEnd(std::string_view line) {
    // Strips any run of CR and LF, so "X: y\r\n" becomes "X: y".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

} // namespace

std::optional<StatusLine> ParseStatusLine(std::string_view line) {
    constexpr std::string_view prefix = "HTTP/";
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(prefix.size());
    // The version runs up to the first blank or tab, so "HTTP/2 200" gives the version "2".
    const auto versionEnd = std::find_if(line.begin(), line.end(), IsBlankOrTab);
    const auto codeBegin = std::find_if_not(versionEnd, line.end(), IsBlankOrTab);
    constexpr std::ptrdiff_t codeLength = 3;
    // The line is refused if the version is empty, there is no separator, or fewer than three
    // digits follow it.
    if (versionEnd == line.begin() || codeBegin == versionEnd || line.end() - codeBegin < codeLength ||
        !std::all_of(codeBegin, codeBegin + codeLength, IsDigit)) {
        return std::nullopt;
    }
    const auto codeEnd = codeBegin + codeLength;
    // The code must end at a blank, tab or the end of the line, so "HTTP/1.1 2000" is refused.
    if (codeEnd != line.end() && !IsBlankOrTab(*codeEnd)) {
        return std::nullopt;
    }
    StatusLine status;
    status.httpVersion = std::string(line.begin(), versionEnd);
    // The code is built digit by digit: "404" gives 4*100 + 0*10 + 4 = 404.
    status.statusCode = (codeBegin[0] - '0') * 100 + (codeBegin[1] - '0') * 10 + (codeBegin[2] - '0');
    const std::string_view reason = Trim(std::string_view(codeEnd, line.end()));
    status.reasonPhrase =
        reason.empty() ? std::string(StandardReasonPhrase(status.statusCode)) : std::string(reason);
    return status;
}

bool ResponseHeadReader::ReadLine(std::string_view line, HttpResponse& response) {
    line = WithoutLineEnd(line);
    if (expectingStatusLine_) {
        // After a head, a line in the status position that is not a status line is a trailer and
        // is skipped. Before any head, such a line reaches StartHead and is refused.
        if (!line.starts_with("HTTP/") && sawHead_) {
            return true;
        }
        expectingStatusLine_ = false;
        sawHead_ = true;
        return StartHead(line, response);
    }
    if (line.empty()) {
        expectingStatusLine_ = true;
    } else if (line.front() == ' ' || line.front() == '\t') {
        return Continuation(Trim(line), response);
    } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                      std::string(Trim(line.substr(colon + 1))));
    }
    return true;
}

bool ResponseHeadReader::StartHead(std::string_view line, HttpResponse& response) {
    std::optional<StatusLine> status = ParseStatusLine(line);
    if (!status) {
        refusal_ = "Ungültige Statuszeile in der Antwort";
        return false;
    }
    response.httpVersion = std::move(status->httpVersion);
    response.statusCode = status->statusCode;
    response.reasonPhrase = std::move(status->reasonPhrase);
    response.headers.clear();
    return true;
}

bool ResponseHeadReader::Continuation(std::string_view text, HttpResponse& response) {
    if (response.headers.empty()) {
        refusal_ = "Fortsetzungszeile ohne vorangehenden Header in der Antwort";
        return false;
    }
    std::string& value = response.headers.back().second;
    // Continuation text is joined with one blank: "a" plus "b" gives "a b". Empty text adds
    // nothing.
    if (!value.empty() && !text.empty()) {
        value += ' ';
    }
    value += text;
    return true;
}

} // namespace launcher::net
