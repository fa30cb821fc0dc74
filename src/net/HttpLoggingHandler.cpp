/*
 * Renders each outgoing request as text and writes it to a stream before handing the request to
 * the wrapped handler. The text holds the request line, every header with Authorization and
 * Proxy-Authorization values masked, and the body. All handler instances share one static mutex,
 * so a whole dump is written and flushed without another thread's dump in between.
 * MakeLoggingCurlHandler builds the curl transport with the given CA bundle and wraps it in this
 * handler.
 */
#include "net/HttpLoggingHandler.h"

#include "common/Text.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <mutex>

namespace launcher::net {
namespace {

constexpr std::string_view credentialMask = "********";

// One lock for every handler: dumps of different clients go to the same standard output.
std::mutex& DumpMutex() {
    static std::mutex mutex;
    return mutex;
}

bool IsCredentialHeader(std::string_view name) {
    return EqualsIgnoringCase(name, "Authorization") || EqualsIgnoringCase(name, "Proxy-Authorization");
}

// "Bearer <token>" becomes "Bearer ********"; a value without a scheme is masked as a whole.
std::string MaskCredential(std::string_view value) {
    const std::size_t schemeEnd = value.find(' ');
    if (schemeEnd == std::string_view::npos) {
        return std::string(credentialMask);
    }
    return std::string(value.substr(0, schemeEnd)) + " " + std::string(credentialMask);
}

std::string RenderRequest(const HttpRequest& request) {
    std::string text = "Request:\n";
    text += request.method + " " + request.uri + " HTTP/1.1\n";
    // Headers are written in their stored order, and the credential header names are matched in
    // any letter case.
    for (const auto& [name, value] : request.headers) {
        text += name + ": " + (IsCredentialHeader(name) ? MaskCredential(value) : value) + "\n";
    }
    // A missing or empty body adds nothing; a body without a final newline gets one, so the
    // closing blank line stays separate.
    if (request.body && !request.body->empty()) {
        text += *request.body;
        if (!request.body->ends_with('\n')) {
            text += '\n';
        }
    }
    // The blank line ends each dump and separates it from the next one.
    text += '\n';
    return text;
}

} // namespace

HttpLoggingHandler::HttpLoggingHandler(std::unique_ptr<HttpHandler> inner)
    : HttpLoggingHandler(std::move(inner), std::cout) {}

HttpLoggingHandler::HttpLoggingHandler(std::unique_ptr<HttpHandler> inner, std::ostream& out)
    : DelegatingHandler(std::move(inner)), out_(out) {}

HttpResponse HttpLoggingHandler::Send(HttpRequest& request, HttpBodyConsumer* consumer) {
    // Rendering happens outside the lock, so the lock is held only while the finished text is
    // written.
    const std::string dump = RenderRequest(request);
    {
        const std::lock_guard lock(DumpMutex());
        out_ << dump << std::flush;
    }
    // The dump is written before the request is sent, so it appears even when sending fails.
    return DelegatingHandler::Send(request, consumer);
}

std::unique_ptr<HttpHandler> MakeLoggingCurlHandler(const std::string& caBundle) {
    return std::make_unique<HttpLoggingHandler>(MakeCurlTransport(TransportOptions{.caBundle = caBundle}));
}

} // namespace launcher::net
