// A launcher killed (SIGKILL) in the middle of its swap, at any moment of the installation or of the undo
// after a failed hand-over, and then started again: the repair at that start leaves the old launcher or
// the new one in place, each whole, byte for byte, and loses no backup. The swap runs in a child process
// of its own (swap_interrupter), which stops itself at the moment under test and is killed there.

#include "SwapMomentText.h"
#include "UpdateTestSupport.h"
#include "platform/PathText.h"
#include "platform/ProcessStarter.h"
#include "testkit/TempFolder.h"
#include "update/InterruptedUpdate.h"

#include <chrono>
#include <csignal>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

namespace launcher::update {
namespace {

namespace fs = std::filesystem;
using test::FileTree;

// Ends the process at once, giving it no chance to clean up; the exit code its waiter then sees.
int KillHard(platform::ProcessId pid) {
#ifdef _WIN32
    constexpr UINT kKilled = 137;
    if (const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
        TerminateProcess(process, kKilled);
        CloseHandle(process);
    }
    return kKilled;
#else
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    return 128 + SIGKILL;
#endif
}

const std::string& kLauncher = test::kLauncher;
// A base directory with a blank and a letter outside ASCII, which the swap's child gets as an argument.
const fs::path kBaseName = platform::PathFromUtf8("Spiele Ärger");
const std::string kOldLauncher = test::StandInLauncher("1.0.0.0");
const std::string kOlderBackup = test::StandInLauncher("0.9.0.0");
const std::string kNewLauncher = test::StandInLauncher("2.0.0.0");

// The new launcher as unpacked into the staging folder: a native library of its own, the page files and
// a file in a folder the old launcher does not have.
const FileTree kRelease{{kLauncher, kNewLauncher},
                        {test::NativeLibrary(), "Bibliothek 2"},
                        {"wwwroot/index.html", "Seite 2"},
                        {"wwwroot/app.js", "Skript 2"},
                        {"wwwroot/neu/bild.png", "Bild 2"}};

FileTree With(FileTree files, const FileTree& more) {
    files.insert(more.begin(), more.end());
    return files;
}

const FileTree kOldLauncherFiles{{kLauncher, kOldLauncher},         {"RODazuvavi.bak", kOlderBackup},
                                 {"wwwroot/index.html", "Seite 1"}, {"wwwroot/app.js", "Skript 1"},
                                 {"wwwroot/styles.css", "Stil 1"},  {"config.json", "{}"}};
const FileTree kNewLauncherFiles{{kLauncher, kNewLauncher},
                                 {test::NativeLibrary(), "Bibliothek 2"},
                                 {"wwwroot/index.html", "Seite 2"},
                                 {"wwwroot/app.js", "Skript 2"},
                                 {"wwwroot/neu/bild.png", "Bild 2"},
                                 {"wwwroot/styles.css", "Stil 1"},
                                 {"config.json", "{}"}};

// The base directory before the update and after a whole one, and the installation's moves in their order.
struct Layout {
    std::string name;
    FileTree before;
    FileTree after;
    std::vector<std::string> installation;
};

const std::string kAside = ".RODazuvavi-update/replaced/";
const std::string kStaged = ".RODazuvavi-update/new/";

const std::vector<std::string> kPageMoves{"Rename wwwroot/app.js -> " + kAside + "1/wwwroot/app.js",
                                          "Rename " + kStaged + "wwwroot/app.js -> wwwroot/app.js",
                                          "Rename wwwroot/index.html -> " + kAside + "1/wwwroot/index.html",
                                          "Rename " + kStaged + "wwwroot/index.html -> wwwroot/index.html",
                                          "MakeFolder wwwroot/neu",
                                          "Rename " + kStaged +
                                              "wwwroot/neu/bild.png -> wwwroot/neu/bild.png",
                                          "Replace " + kStaged + kLauncher + " -> " + kLauncher};

std::vector<std::string> Joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

const std::vector<Layout> kLayouts{
    {"WithoutLegacyFiles", kOldLauncherFiles, With(kNewLauncherFiles, {{"RODazuvavi.bak", kOldLauncher}}),
     Joined({"Rename RODazuvavi.bak -> " + kAside + "1/RODazuvavi.bak",
             "BackUp " + kLauncher + " -> RODazuvavi.bak",
             "Rename " + kStaged + test::NativeLibrary() + " -> " + test::NativeLibrary()},
            kPageMoves)},
#ifdef _WIN32
    // An earlier launcher left its native library (and that library's backup) and the web view's loader.
    {"WithLegacyFiles",
     With(kOldLauncherFiles, {{"Photino.Native.dll", "Bibliothek 1"},
                              {"Photino.Native.bak", "Bibliothek 0"},
                              {"WebView2Loader.dll", "Lader 1"}}),
     With(kNewLauncherFiles, {{"RODazuvavi.bak", kOldLauncher},
                              {"Photino.Native.bak", "Bibliothek 1"},
                              {"WebView2Loader.bak", "Lader 1"}}),
     Joined({"Rename RODazuvavi.bak -> " + kAside + "1/RODazuvavi.bak",
             "BackUp RODazuvavi.exe -> RODazuvavi.bak",
             "Rename Photino.Native.bak -> " + kAside + "1/Photino.Native.bak",
             "BackUp Photino.Native.dll -> Photino.Native.bak",
             "Rename WebView2Loader.dll -> WebView2Loader.bak",
             "Replace " + kStaged + "Photino.Native.dll -> Photino.Native.dll"},
            kPageMoves)},
#else
    // An earlier launcher left its assembly and native library (and that library's backup): on Linux the
    // assembly shares the launcher's backup name, so its backup replaces the launcher's.
    {"WithLegacyFiles",
     With(kOldLauncherFiles, {{"RODazuvavi.dll", "Assembly 1"},
                              {"Photino.Native.so", "Bibliothek 1"},
                              {"Photino.Native.bak", "Bibliothek 0"}}),
     With(kNewLauncherFiles, {{"RODazuvavi.bak", "Assembly 1"}, {"Photino.Native.bak", "Bibliothek 1"}}),
     Joined({"Rename RODazuvavi.bak -> " + kAside + "1/RODazuvavi.bak", "BackUp RODazuvavi -> RODazuvavi.bak",
             "Rename RODazuvavi.bak -> " + kAside + "2/RODazuvavi.bak",
             "Rename RODazuvavi.dll -> RODazuvavi.bak",
             "Rename Photino.Native.bak -> " + kAside + "1/Photino.Native.bak",
             "BackUp Photino.Native.so -> Photino.Native.bak",
             "Replace " + kStaged + "Photino.Native.so -> Photino.Native.so"},
            kPageMoves)},
#endif
};

// Every moment of an installation that is then taken back, in order, and whether a kill there leaves the
// new launcher (the installation was whole) rather than the old one.
struct Moment {
    std::string text;
    bool leavesNew = false;
};

std::vector<Moment> MomentsOf(const Layout& layout) {
    std::vector<Moment> moments;
    for (const auto& move : layout.installation) {
        moments.push_back({"Installing: " + move + " (recorded)"});
        moments.push_back({"Installing: " + move + " (made)"});
    }
    moments.push_back({"Installed", true});
    moments.push_back({"Undoing"});
    for (auto move = layout.installation.rbegin(); move != layout.installation.rend(); ++move) {
        moments.push_back({"Undoing: " + *move + " (recorded)"});
        moments.push_back({"Undoing: " + *move + " (made)"});
    }
    return moments;
}

struct KillCase {
    const Layout* layout;
    Moment moment;
    std::string name;
};

void PrintTo(const KillCase& kill, std::ostream* out) {
    *out << kill.layout->name << ", " << kill.moment.text;
}

std::vector<KillCase> KillCases() {
    std::vector<KillCase> cases;
    for (const auto& layout : kLayouts) {
        const auto moments = MomentsOf(layout);
        for (std::size_t index = 0; index < moments.size(); ++index) {
            std::string phase = moments[index].text.substr(0, moments[index].text.find(':'));
            if (moments[index].text.ends_with("(made)")) {
                phase += "Made";
            }
            cases.push_back(
                {&layout, moments[index], layout.name + "_" + std::to_string(index) + "_" + phase});
        }
    }
    return cases;
}

// Every file and folder below the folder by relative path; folders end with "/".
std::set<std::string> Entries(const fs::path& folder) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (test::IsLeftLockFile(fs::relative(entry.path(), folder))) {
            continue;
        }
        entries.insert(fs::relative(entry.path(), folder).generic_string() +
                       (entry.is_directory() ? "/" : ""));
    }
    return entries;
}

std::set<std::string> EntriesOf(const FileTree& files) {
    std::set<std::string> entries;
    for (const auto& [name, content] : files) {
        entries.insert(name);
        for (fs::path folder = fs::path(name).parent_path(); !folder.empty(); folder = folder.parent_path()) {
            entries.insert(folder.generic_string() + "/");
        }
    }
    return entries;
}

void WriteLauncherTree(const fs::path& folder, const FileTree& files) {
    test::WriteTree(folder, files);
    for (const auto& launcher : {kLauncher, std::string("RODazuvavi.bak")}) {
        if (files.contains(launcher)) {
            fs::permissions(folder / launcher, fs::perms(0755));
        }
    }
}

class KilledSwapTest : public ::testing::TestWithParam<KillCase> {
protected:
    fs::path Base() const { return folder_.Path() / kBaseName; }
    fs::path Release() const { return folder_.Path() / "release"; }

    void Prepare(const Layout& layout) const {
        WriteLauncherTree(Base(), layout.before);
        WriteLauncherTree(Release(), kRelease);
    }

    // Runs the swap in a child that stops itself at the moment, and kills it there with SIGKILL.
    void KillAt(const std::string& moment) const {
        const fs::path stopped = folder_.Path() / "stopped";
        auto child = platform::StartProcess(
            {.program = SWAP_INTERRUPTER,
             .arguments = {platform::Utf8FromPath(Base()), platform::Utf8FromPath(Release()), moment}});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!fs::exists(stopped)) {
            if (const auto exitCode = child.WaitFor(std::chrono::milliseconds(20))) {
                FAIL() << "The swap ended with " << *exitCode << " without passing \"" << moment << "\"";
            }
            if (std::chrono::steady_clock::now() > deadline) {
                KillHard(child.pid());
                FAIL() << "The swap did not reach \"" << moment << "\" within a minute";
            }
        }
        const int killed = KillHard(child.pid());
        ASSERT_EQ(child.Wait(), killed);
    }

    testkit::TempFolder folder_;
};

TEST_P(KilledSwapTest, TheNextStartLeavesTheOldOrTheNewLauncherWhole) {
    const auto& [layout, moment, name] = GetParam();
    Prepare(*layout);
    KillAt(moment.text);
    if (HasFatalFailure()) {
        return;
    }

    RepairInterruptedUpdate(Base());

    const FileTree& expected = moment.leavesNew ? layout->after : layout->before;
    EXPECT_EQ(test::ReadTree(Base()), expected);
    EXPECT_EQ(Entries(Base()), EntriesOf(expected));
    EXPECT_TRUE(test::IsRunnable(Base() / kLauncher));
    EXPECT_EQ(test::AnsweredVersion(Base() / kLauncher), moment.leavesNew ? "2.0.0.0" : "1.0.0.0");
}

INSTANTIATE_TEST_SUITE_P(Moments, KilledSwapTest, ::testing::ValuesIn(KillCases()),
                         [](const auto& info) { return info.param.name; });

// The cases above name every moment the swap passes, so none goes untried.
class SwapMomentsTest : public ::testing::TestWithParam<Layout> {};

TEST_P(SwapMomentsTest, TheKillCasesCoverEveryMomentOfTheSwap) {
    const testkit::TempFolder folder;
    const fs::path base = folder.Path() / kBaseName;
    WriteLauncherTree(base, GetParam().before);
    WriteLauncherTree(folder.Path() / "release", kRelease);

    const auto answer = platform::AskProgram(
        {.program = SWAP_INTERRUPTER,
         .arguments = {platform::Utf8FromPath(base), platform::Utf8FromPath(folder.Path() / "release")}},
        std::chrono::seconds(60), 1 << 20);

    ASSERT_EQ(answer.exitCode, 0);
    std::vector<std::string> passed;
    std::istringstream lines(answer.output);
    for (std::string line; std::getline(lines, line);) {
        // The child's standard output ends its lines as the system does: "\r\n" on Windows.
        if (line.ends_with('\r')) {
            line.pop_back();
        }
        passed.push_back(line);
    }
    std::vector<std::string> named;
    for (const auto& moment : MomentsOf(GetParam())) {
        named.push_back(moment.text);
    }
    EXPECT_EQ(passed, named);
    EXPECT_EQ(test::ReadTree(base), GetParam().before);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SwapMomentsTest, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return info.param.name; });

} // namespace
} // namespace launcher::update
