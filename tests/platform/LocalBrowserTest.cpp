#include "platform/LocalBrowser.h"

#include "PlatformTestSupport.h"
#include "common/FileReplacement.h"
#include "log/LogService.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace launcher::platform {
namespace {

using testing::HasSubstr;
using testing::Not;
using testkit::OutputCapture;
using testkit::TempFolder;
using namespace testsupport;

// "xdg-open" in a folder put first in PATH is the probe, which reports its arguments and inherited
// descriptors to the file named by PROCESS_PROBE_OUTPUT.
class LocalBrowserTest : public testing::Test {
protected:
    LocalBrowserTest() { std::filesystem::create_symlink(ProbeProgram(), folder_ / "xdg-open"); }

    std::filesystem::path ReportFile(std::size_t index) const {
        return folder_ / ("report-" + std::to_string(index));
    }

    // Opens url with the stand-in reporting to file.
    bool Open(const std::string& url, const std::filesystem::path& report) const {
        const ScopedEnvironment reportTo("PROCESS_PROBE_OUTPUT", report.string());
        return LocalBrowser::OpenBrowser(url);
    }

    TempFolder folder_;
    const ScopedEnvironment path_ = PathStartingWith(folder_.Path());
};

TEST_F(LocalBrowserTest, WebAddressesReachTheOpenerUnchangedAsItsOneArgument) {
    const std::vector<std::string> urls = {
        "https://example.invalid/x",
        "http://",
        "HTTPS://Example.Invalid/index.php/apps/oauth2/authorize?state=a%20b&redirect_uri=http://"
        "127.0.0.1:5000/",
        "HtTp://example.invalid/a b/'single'/\"double\"/$HOME/;id/`id`",
    };
    for (std::size_t index = 0; index < urls.size(); ++index) {
        ASSERT_TRUE(Open(urls[index], ReportFile(index))) << urls[index];
        const auto report = AwaitProbeReport(ReportFile(index));
        ASSERT_TRUE(report) << urls[index] << ": the opener did not run";
        EXPECT_EQ(report->arguments, std::vector<std::string>{urls[index]});
        // Nobody waits for the opener, yet it does not stay behind as a zombie.
        if (const auto status = StatusOf(report->pid)) {
            EXPECT_TRUE(DisappearsInTime(report->pid, status->startTime)) << urls[index];
        }
    }
}

TEST_F(LocalBrowserTest, AnythingButAWebAddressStartsNothing) {
    const std::vector<std::string> refused = {
        "file:///etc/passwd",
        "smb://host/share",
        "javascript:alert(1)",
        "data:text/html,<script>alert(1)</script>",
        "",
        "example.invalid/x",
        "//example.invalid/x",
        "httpx://example.invalid/",
        "http:/example.invalid/",
        " https://example.invalid/",
        "-https://example.invalid/",
        "https://example.invalid/\n--version",
        "https://example.invalid/\r\nX: y",
        "https://example.invalid/\tx",
        std::string("https://example.invalid/\0x", 26),
        "https://example.invalid/\x7f",
    };
    for (std::size_t index = 0; index < refused.size(); ++index) {
        EXPECT_FALSE(Open(refused[index], ReportFile(index))) << index;
    }
    // The stand-in reports quickly once started: after one accepted address has been reported, none of
    // the refused ones would still be on its way.
    const auto accepted = folder_ / "accepted";
    ASSERT_TRUE(Open("https://example.invalid/", accepted));
    ASSERT_TRUE(AwaitProbeReport(accepted));
    for (std::size_t index = 0; index < refused.size(); ++index) {
        EXPECT_FALSE(std::filesystem::exists(ReportFile(index))) << "started for refused address " << index;
    }
}

TEST_F(LocalBrowserTest, OpenerInheritsOnlyTheStandardStreams) {
    LogService log(folder_ / "log.txt");
    log.Write("send", "open while the browser starts");
    int sockets[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    FileReplacement download(folder_ / "client.bin");
    download.Write(std::string_view("half a download"));

    const auto report = folder_ / "report";
    const bool opened = Open("https://example.invalid/", report);
    const auto received = AwaitProbeReport(report);
    ::close(sockets[0]);
    ::close(sockets[1]);

    ASSERT_TRUE(opened);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->descriptors, OwnStandardDescriptors());
}

TEST_F(LocalBrowserTest, OpenerThatCannotStartIsNotedWithoutTheAddress) {
    const TempFolder empty;
    const ScopedEnvironment onlyEmpty("PATH", empty.Path().string());
    OutputCapture capture;

    EXPECT_FALSE(LocalBrowser::OpenBrowser("https://example.invalid/authorize?state=geheim-4711"));

    const auto error = capture.StandardError();
    EXPECT_THAT(error, HasSubstr("Browser konnte nicht geöffnet werden: "));
    EXPECT_THAT(error, Not(HasSubstr("geheim-4711")));
    EXPECT_THAT(error, Not(HasSubstr("example.invalid")));
    EXPECT_EQ(capture.StandardOutput(), "");
}

} // namespace
} // namespace launcher::platform
