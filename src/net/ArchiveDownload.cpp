#include "net/ArchiveDownload.h"

#include "common/Text.h"
#include "net/Url.h"
#include "platform/ProcessStarter.h"

#include <atomic>
#include <charconv>
#include <optional>
#include <string_view>

namespace launcher::net {

namespace {

// Four decimal numbers of 0 to 255 without leading zeros, separated by dots, as the system's address
// parsers take an IPv4 address in its one strict form; nothing for anything else.
std::optional<unsigned> FirstIpv4Octet(std::string_view host) {
    std::optional<unsigned> first;
    for (int octet = 0; octet < 4; ++octet) {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(host.data(), host.data() + host.size(), value);
        const auto digits = static_cast<std::size_t>(end - host.data());
        if (error != std::errc() || value > 255 || (digits > 1 && host.front() == '0')) {
            return std::nullopt;
        }
        first = first.value_or(value);
        host.remove_prefix(digits);
        if (octet < 3 && (host.empty() || host.front() != '.')) {
            return std::nullopt;
        }
        if (octet < 3) {
            host.remove_prefix(1);
        }
    }
    return host.empty() ? first : std::nullopt;
}

bool IsLoopbackHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (const auto first = FirstIpv4Octet(host)) {
        return *first == 127;
    }
    return LowerAscii(host) == "localhost" || host == "::1";
}

std::filesystem::path ArchiveFileIn(const std::filesystem::path& folder) {
    static std::atomic<unsigned> counter{0};
    return folder / (".download-" + std::to_string(platform::CurrentProcessId()) + "-" +
                     std::to_string(counter++) + ".zip");
}

} // namespace

void RequireSecureAddress(const std::string& address) {
    const auto refuse = [&address] {
        throw HttpTransportError("Die Adresse '" + address +
                                 "' ist keine sichere https-Adresse; aus ihr wird nichts installiert");
    };
    try {
        const UriParts parts = ParseAbsoluteUri(address);
        if (parts.scheme == "https" || (parts.scheme == "http" && IsLoopbackHost(parts.host))) {
            return;
        }
    } catch (const UriFormatError&) {
    }
    refuse();
}

std::string RetryLine(int attempt, int maximumAttempts, const std::string& name) {
    return "Verbindung unterbrochen, neuer Versuch (" + std::to_string(attempt) + " von " +
           std::to_string(maximumAttempts) + "): " + name;
}

void RetryLineObserver::OnRetry(int attempt, int maximumAttempts) {
    sendLine_(RetryLine(attempt, maximumAttempts, name_));
}

DownloadedArchive::DownloadedArchive(HttpClient& client, const std::string& address,
                                     const std::filesystem::path& folder, std::uint64_t sizeLimit,
                                     std::span<const DigestCheck> checks, DownloadObserver* observer) {
    RequireSecureAddress(address);
    std::filesystem::create_directories(folder);
    const auto target = ArchiveFileIn(folder);
    FileSink sink(target, std::nullopt, Durability::Deferred);
    DownloadRequest request;
    request.uri = address;
    request.maximumSize = sizeLimit;
    result_ = Download(client, request, sink, checks, observer);
    sink.Commit();
    file_ = target;
}

DownloadedArchive::~DownloadedArchive() {
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

} // namespace launcher::net
