#pragma once

// Archives the launcher unpacks (ClassicUO, the plugin, its own update) come over https only and go to
// a file beside the folder they are unpacked into, never whole into memory.

#include "net/Download.h"

#include <filesystem>
#include <functional>
#include <string>

namespace launcher::net {

// Refuses, before anything is sent, an address that is not https. Plain http is allowed to a loopback
// host only, where a local world serves its archives. Throws HttpTransportError.
void RequireSecureAddress(const std::string& address);

// Sends the line "Verbindung unterbrochen, neuer Versuch (2 von 4): <name>" before each further try.
class RetryLineObserver : public DownloadObserver {
public:
    RetryLineObserver(std::string name, std::function<void(const std::string&)> sendLine)
        : name_(std::move(name)), sendLine_(std::move(sendLine)) {}
    void OnRetry(int attempt, int maximumAttempts) override;

private:
    std::string name_;
    std::function<void(const std::string&)> sendLine_;
};

// The text of that line.
std::string RetryLine(int attempt, int maximumAttempts, const std::string& name);

// An archive downloaded into a hidden file of the folder; the file is removed when this goes.
class DownloadedArchive {
public:
    // Fetches the secure address into the folder (created when missing), with the checks computed on
    // the way. An archive of more than sizeLimit bytes ends the download as soon as it shows: announced,
    // or once that many bytes have arrived (HttpBodyTooLargeError, and no file stays). Throws as
    // Download does, and HttpTransportError for an address that is not secure.
    DownloadedArchive(HttpClient& client, const std::string& address, const std::filesystem::path& folder,
                      std::uint64_t sizeLimit, std::span<const DigestCheck> checks = {},
                      DownloadObserver* observer = nullptr);
    ~DownloadedArchive();
    DownloadedArchive(const DownloadedArchive&) = delete;
    DownloadedArchive& operator=(const DownloadedArchive&) = delete;

    const std::filesystem::path& File() const { return file_; }
    const DownloadResult& Result() const { return result_; }

private:
    std::filesystem::path file_;
    DownloadResult result_;
};

} // namespace launcher::net
