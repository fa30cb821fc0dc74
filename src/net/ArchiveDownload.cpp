#include "net/ArchiveDownload.h"

#include "common/Text.h"
#include "net/Url.h"

#include <arpa/inet.h>
#include <atomic>
#include <unistd.h>

namespace launcher::net {

namespace {

bool IsLoopbackHost(std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    in_addr address{};
    if (::inet_pton(AF_INET, host.c_str(), &address) == 1) {
        return (ntohl(address.s_addr) >> 24) == 127;
    }
    return LowerAscii(host) == "localhost" || host == "::1";
}

std::filesystem::path ArchiveFileIn(const std::filesystem::path& folder) {
    static std::atomic<unsigned> counter{0};
    return folder / (".download-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".zip");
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
