// Bodies far larger than what the launcher may hold in memory, through real TLS over loopback. A
// transfer of a gibibyte takes several seconds; these tests carry the label "heavy".

#include "NetTestSupport.h"
#include "common/Digest.h"
#include "net/ArchiveDownload.h"
#include "testkit/HttpsTestServer.h"
#include "testkit/TempFolder.h"

#include <cstdint>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <string>

namespace launcher::net {
namespace {

using testkit::HttpsTestServer;
using testkit::ReceivedRequest;
using testkit::ScriptedResponse;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kGiB = 1024 * kMiB;

// A value of /proc/self/status in bytes ("VmHWM", "VmRSS").
std::uint64_t StatusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoull(line.substr(field.size() + 1)) * 1024; // given in kB
        }
    }
    throw std::runtime_error(field + " fehlt in /proc/self/status");
}

// Lets the peak resident size start again from the current one.
bool ResetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

TEST(LargeBody, AGibibyteArchiveStreamsToDiskWithAFewMegabytesOfMemory) {
    std::mutex mutex;
    StreamingDigest sent(DigestAlgorithm::Sha256);
    HttpsTestServer server([&](const ReceivedRequest&) {
        return ScriptedResponse::Generated(kGiB, [&](std::uint64_t offset, std::span<char> piece) {
            for (std::size_t index = 0; index < piece.size(); ++index) {
                const std::uint64_t at = offset + index;
                piece[index] = static_cast<char>((at ^ (at >> 11)) * 2654435761U >> 24);
            }
            const std::lock_guard lock(mutex);
            sent.Update(piece);
        });
    });
    HttpClient client(testing::TestCaTransport());
    const testkit::TempFolder folder;
    const std::vector<DigestCheck> checks = {{DigestAlgorithm::Sha256, std::nullopt}};
    if (!ResetPeakMemory()) {
        GTEST_SKIP() << "the peak memory of this process cannot be reset here";
    }
    const std::uint64_t before = StatusBytes("VmHWM");

    const DownloadedArchive archive(client, server.Origin() + "/launcher.zip", folder.Path(), kGiB, checks);

    const std::uint64_t peak = StatusBytes("VmHWM");
    EXPECT_LT(peak - before, 64 * kMiB) << "peak memory grew from " << before << " to " << peak << " bytes";
    EXPECT_EQ(std::filesystem::file_size(archive.File()), kGiB);
    const std::lock_guard lock(mutex);
    EXPECT_THAT(archive.Result().digests, ::testing::ElementsAre(sent.HexValue()));
}

} // namespace
} // namespace launcher::net
