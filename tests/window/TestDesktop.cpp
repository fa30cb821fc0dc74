#include "TestDesktop.h"

#include "Programs.h"
#include "testkit/TempFolder.h"

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace launcher::testkit {

namespace {

// The policy of a stock session bus, without service directories. (Without the eavesdrop permissions
// the web engine's start stalls for a long time.)
constexpr const char* busConfiguration =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

std::string WriteBusConfiguration(const TempFolder& folder) {
    folder.WriteFile("bus.conf", busConfiguration);
    return (folder / "bus.conf").string();
}

class TestDesktop {
public:
    TestDesktop()
        : display_([](int descriptor) {
              return std::vector<std::string>{"Xvfb",      "-displayfd", std::to_string(descriptor),
                                              "-screen",   "0",          "1280x1024x24",
                                              "-nolisten", "tcp"};
          }),
          bus_([configuration = WriteBusConfiguration(folder_)](int descriptor) {
              return std::vector<std::string>{"dbus-daemon", "--config-file=" + configuration, "--nofork",
                                              "--print-address=" + std::to_string(descriptor)};
          }) {
        setenv("DISPLAY", (":" + display_.Announcement()).c_str(), 1);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus_.Announcement().c_str(), 1);
        // GTK's file chooser stores its settings; the private bus has no settings service to take them.
        setenv("GSETTINGS_BACKEND", "memory", 1);
    }

    const std::string& BusAddress() const { return bus_.Announcement(); }

private:
    TempFolder folder_;
    AnnouncingServer display_;
    AnnouncingServer bus_;
};

const TestDesktop& Desktop() {
    static const TestDesktop desktop;
    return desktop;
}

int NumberAfter(const std::string& report, const std::string& label) {
    const auto start = report.find(label);
    return start == std::string::npos ? -1 : std::stoi(report.substr(start + label.size()));
}

} // namespace

void UseTestDesktop() {
    Desktop();
}

std::string TestSessionBusAddress() {
    return Desktop().BusAddress();
}

std::string FindWindowId(const std::string& title, std::chrono::seconds limit) {
    // xdotool walks the window tree and gives up with an X error when a window goes away during the
    // walk (a program that starts creates and destroys helper windows), so the search is repeated.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found = RunProgram({"timeout", "5", "xdotool", "search", "--name", "^" + title + "$"});
        const auto id = found.output.substr(0, found.output.find('\n'));
        if (!id.empty() && std::isdigit(static_cast<unsigned char>(id.front())) != 0) {
            return id;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return {};
}

bool WaitUntilNoWindowShows(const std::string& title) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto found =
            RunProgram({"timeout", "5", "xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"});
        // Exit code 1: nothing found; anything else is a search that did not finish.
        if (found.exitCode == 1 && found.output.empty()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

WindowGeometry ReadWindowGeometry(const std::string& windowId) {
    const std::string report = RunProgram({"xwininfo", "-id", windowId}).output;
    return {NumberAfter(report, "Absolute upper-left X:"), NumberAfter(report, "Absolute upper-left Y:"),
            NumberAfter(report, "Width:"), NumberAfter(report, "Height:")};
}

std::string TransientParentOf(const std::string& windowId) {
    // "WM_TRANSIENT_FOR(WINDOW): window id # 0x1a00007"
    const std::string report = RunProgram({"xprop", "-id", windowId, "WM_TRANSIENT_FOR"}).output;
    const auto hex = report.find("# 0x");
    return hex == std::string::npos ? std::string()
                                    : std::to_string(std::stoul(report.substr(hex + 2), nullptr, 16));
}

// A character missing from the keyboard map is typed by xdotool through a key it maps for a moment, and
// a client that reads the key after the map went back sees nothing: under load "Grüße" arrived as "Gre".
// So only ASCII goes through xdotool's typing; any other character is entered with GTK's own
// Ctrl+Shift+U and its code point in hexadecimal, keys every map holds.
void TypeText(const std::string& windowId, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t asciiEnd = at;
        while (asciiEnd < text.size() && static_cast<unsigned char>(text[asciiEnd]) < 0x80) {
            ++asciiEnd;
        }
        if (asciiEnd > at) {
            RunProgram({"xdotool", "type", "--window", windowId, text.substr(at, asciiEnd - at)});
            at = asciiEnd;
            continue;
        }
        const auto lead = static_cast<unsigned char>(text[at]);
        const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        std::uint32_t codePoint = lead & (0xFF >> (length + 1));
        for (std::size_t next = 1; next < length && at + next < text.size(); ++next) {
            codePoint = (codePoint << 6) | (static_cast<unsigned char>(text[at + next]) & 0x3F);
        }
        std::ostringstream hex;
        hex << std::hex << codePoint;
        RunProgram({"xdotool", "key", "--window", windowId, "ctrl+shift+u"});
        RunProgram({"xdotool", "type", "--window", windowId, hex.str()});
        RunProgram({"xdotool", "key", "--window", windowId, "space"});
        at += length;
    }
}

void AnswerFolderDialog(const std::string& dialogId, const std::optional<std::string>& folder) {
    if (!folder) {
        RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "Escape"});
        return;
    }
    RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "ctrl+l"});
    TypeText(dialogId, *folder);
    RunProgram({"xdotool", "windowfocus", "--sync", dialogId, "key", "Return"});
}

} // namespace launcher::testkit
