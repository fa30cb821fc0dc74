/*
 * Downloads an archive from a secure address into a uniquely named hidden file of its folder, and
 * words the line sent before each further try. DownloadedArchive's constructor refuses an insecure
 * address before it creates anything, streams the body through Download into a FileSink, and
 * commits and records the file only after Download returned with its checks passed.
 */
#include "net/ArchiveDownload.h"

#include "net/Url.h"
#include "platform/ProcessStarter.h"

#include <atomic>

namespace launcher::net {

namespace {

// The process id plus a process-wide counter keeps archives of one process, and of launchers
// sharing a folder, from taking the same name.
std::filesystem::path ArchiveFileIn(const std::filesystem::path& folder) {
    static std::atomic<unsigned> counter{0};
    return folder / (".download-" + std::to_string(platform::CurrentProcessId()) + "-" +
                     std::to_string(counter++) + ".zip");
}

} // namespace

void RequireSecureAddress(const std::string& address) {
    if (!IsHttpsOrLoopbackHttp(address)) {
        throw HttpTransportError("Die Adresse '" + address +
                                 "' ist keine sichere https-Adresse; aus ihr wird nichts installiert");
    }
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
    // file_ is set only after this, so the destructor removes just a committed file.
    sink.Commit();
    file_ = target;
}

DownloadedArchive::~DownloadedArchive() {
    // Errors are swallowed so the destructor never throws, for example when the file is already
    // gone.
    std::error_code ignored;
    std::filesystem::remove(file_, ignored);
}

} // namespace launcher::net
