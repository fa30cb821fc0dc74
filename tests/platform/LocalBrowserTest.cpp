/*
 * Checks LocalBrowser::OpenBrowser: it must hand web addresses unchanged to the opener as its only
 * argument, start nothing for any entry of kRefused, and report a failed start on standard error
 * without the address. On Windows, when RunsUnderWine is true, the fixture rewrites the http and
 * https open commands under HKEY_CLASSES_ROOT to run the probe and restores them on destruction.
 * Elsewhere, the probe is linked as xdg-open in a folder placed first in PATH. Every test sends
 * each address to its own report file and reads it back with AwaitProbeReport.
 */
#include "platform/LocalBrowser.h"

#include "PlatformTestSupport.h"
#include "common/FileReplacement.h"
#include "log/LogService.h"
#include "platform/PathText.h"
#include "testkit/OutputCapture.h"
#include "testkit/TempFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace launcher::platform {
namespace {

using testing::HasSubstr;
using testing::Not;
using testkit::OutputCapture;
using testkit::TempFolder;
using namespace testsupport;

// Addresses that are no web address, or that could carry more than one: none is handed to an opener.
const std::vector<std::string> kRefused = {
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

#ifdef _WIN32

// On Windows the shell's handler of the scheme opens the address. Under Wine, in the test's own prefix,
// the probe takes the place of that handler (winebrowser) for the test; on Windows the user's own choice
// of browser decides over the registered handler, so the real call cannot be observed there.
class LocalBrowserTest : public testing::Test {
protected:
    // The order matters: previous_ is filled in this order and restored by index.
    static constexpr const wchar_t* kHandlers[] = {L"http\\shell\\open\\command",
                                                   L"https\\shell\\open\\command"};

    LocalBrowserTest() {
        if (!RunsUnderWine()) {
            skipReason_ = "The user's chosen browser on Windows decides over a handler a test registers";
            return;
        }
        // Quoting the probe path and %1 keeps each of them one argument, even with spaces inside.
        const std::wstring probe = L"\"" + ProbeProgram().wstring() + L"\" \"%1\"";
        for (const auto* handler : kHandlers) {
            const auto previous = Command(handler);
            // The loop stops at the first handler it cannot read or rewrite. Only the handlers
            // already changed are in previous_, so only those are put back, and Replaced() stays
            // false.
            if (!previous || !SetCommand(handler, probe)) {
                skipReason_ = "Wine's handler of web addresses cannot be replaced here";
                return;
            }
            previous_.push_back(*previous);
        }
    }
    // previous_[index] belongs to kHandlers[index], because the constructor pushed the old
    // commands in that order.
    ~LocalBrowserTest() override {
        for (std::size_t index = 0; index < previous_.size(); ++index) {
            SetCommand(kHandlers[index], previous_[index]);
        }
    }

    static std::optional<std::wstring> Command(const wchar_t* handler) {
        wchar_t value[2048];
        // RegGetValueW takes the buffer size in bytes: 2048 wide characters are 4096 bytes. If a
        // value does not fit, the call fails and the test is skipped.
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_CLASSES_ROOT, handler, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        return std::wstring(value);
    }
    static bool SetCommand(const wchar_t* handler, const std::wstring& command) {
        // The size is in bytes and counts the terminating null. A command of 10 characters is
        // written as 22 bytes.
        return RegSetKeyValueW(HKEY_CLASSES_ROOT, handler, nullptr, REG_SZ, command.c_str(),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
    }
    // True only when both handlers were rewritten. The destructor then puts both back.
    bool Replaced() const { return previous_.size() == std::size(kHandlers); }

    bool Open(const std::string& url, const std::filesystem::path& report) const {
        // The probe's report target is set only for the length of this one call.
        const ScopedProbe probe({.report = report});
        return LocalBrowser::OpenBrowser(url);
    }
    std::filesystem::path ReportFile(std::size_t index) const {
        return folder_ / ("report-" + std::to_string(index));
    }

    TempFolder folder_;
    std::string skipReason_;
    std::vector<std::wstring> previous_;
};

TEST_F(LocalBrowserTest, WebAddressesReachTheShellsHandlerUnchanged) {
    if (!Replaced()) {
        GTEST_SKIP() << skipReason_;
    }
    const std::vector<std::string> urls = {
        "https://example.invalid/x",
        "HTTPS://Example.Invalid/index.php/apps/oauth2/authorize?state=a%20b&redirect_uri=http://"
        "127.0.0.1:5000/",
        "https://example.invalid/Spiele%20%C3%84rger/J%C3%B6rg",
        "https://example.invalid/Jörg/Ärger?name=Jörg",
    };
    for (std::size_t index = 0; index < urls.size(); ++index) {
        ASSERT_TRUE(Open(urls[index], ReportFile(index))) << urls[index];
        const auto report = AwaitProbeReport(ReportFile(index));
        ASSERT_TRUE(report) << urls[index] << ": the handler did not run";
        // The report must hold exactly one argument, equal byte for byte to the address. This
        // covers the mixed-case scheme and the percent-encoded and non-ASCII paths.
        EXPECT_EQ(report->arguments, std::vector<std::string>{urls[index]});
    }
}

// Handed to the shell, a file address or a program would be opened or run.
TEST_F(LocalBrowserTest, AnythingButAWebAddressIsNotHandedToTheShell) {
    const TempFolder place;
    place.WriteFile("Seite.html", "<p>lokal</p>");
    std::vector<std::string> refused = kRefused;
    // A file address for a real local page and the probe's own path would both be opened or run by
    // the shell if they were passed on.
    refused.push_back("file:///" + Utf8FromPath(place / "Seite.html"));
    refused.push_back(Utf8FromPath(ProbeProgram()));
    for (std::size_t index = 0; index < refused.size(); ++index) {
        // Only the return value is checked here, so this part also runs when the handlers could
        // not be replaced.
        EXPECT_FALSE(Open(refused[index], ReportFile(index))) << index;
    }
    if (!Replaced()) {
        return;
    }
    // One accepted address whose report has arrived shows that the probe had time to start. Only
    // then does a missing report prove that a refused address started nothing.
    const auto accepted = folder_ / "accepted";
    ASSERT_TRUE(Open("https://example.invalid/", accepted));
    ASSERT_TRUE(AwaitProbeReport(accepted));
    for (std::size_t index = 0; index < refused.size(); ++index) {
        EXPECT_FALSE(std::filesystem::exists(ReportFile(index))) << "started for refused address " << index;
    }
}
#else
// "xdg-open" in a folder put first in PATH is the probe, which reports its arguments and inherited
// descriptors to the file named by PROCESS_PROBE_OUTPUT.
class LocalBrowserTest : public testing::Test {
protected:
    // Outside Windows, the probe is found as xdg-open through PATH, as in the file-manager test.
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
    // Declared after folder_, so PATH is restored before the folder holding the link is removed.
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
    // The same table as on Windows, without the file address and program path that only the shell
    // there would open.
    const auto& refused = kRefused;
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
    // The log file, the socket pair made with SOCK_CLOEXEC, and the partly written download all
    // hold descriptors while the opener starts. None of them may reach it.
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
    // The opener's descriptors must equal the standard ones of the test process.
    EXPECT_EQ(received->descriptors, OwnStandardDescriptors());
}

// With PATH naming only an empty folder, the opener cannot start. The note on standard error must
// carry neither the host nor the query value, and nothing may go to standard output.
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

#endif

} // namespace
} // namespace launcher::platform
