#pragma once

// Runs a real GtkPhotinoWindow with a small test page on the test's thread while a driver works on a
// second thread, as the launcher's background work does.
//
// The test page echoes every text it receives as "echo:" + text, runs "run:<n>:<script>" and answers
// "ran:<n>:<result>", and sends "ready:<page id>" once loaded (a new id for every load).

#include "testkit/TempFolder.h"
#include "ui/GtkPhotinoWindow.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace launcher::testkit {

// Texts that arrive from another thread, in order.
class Inbox {
public:
    void Add(const std::string& text);
    std::vector<std::string> All() const;
    bool Contains(const std::string& text) const;
    // Waits for a text that satisfies the predicate; yields it (nothing after the limit).
    std::optional<std::string> WaitFor(const std::function<bool(const std::string&)>& predicate,
                                       std::chrono::seconds limit = std::chrono::seconds(30)) const;
    std::optional<std::string> WaitForPrefix(const std::string& prefix) const;
    bool WaitForText(const std::string& text) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable added_;
    std::vector<std::string> texts_;
};

// The test page with extra markup in its body and extra script at its end.
std::string TestPage(const std::string& body = "", const std::string& script = "");

class WindowSession {
public:
    static constexpr const char* title = "Fenstertest";

    // Writes the page into a temporary folder and sets the window up as the launcher does: 1024 x 800,
    // centred, chromeless, not resizable, the page loaded.
    explicit WindowSession(const std::string& page = TestPage(), const std::string& pagePath = "index.html");

    // Runs the window on this thread and the driver on another; once the driver returns, the window
    // is closed. Failures of the driver are reported as test failures.
    void Run(const std::function<void()>& driver);

    // Waits for the page's ready message; yields its page id.
    std::string WaitForReady();
    // Runs a script in the page through the message channel; yields its result as text.
    std::string Evaluate(const std::string& script);
    // Evaluates the script until it yields the expected text (a bounded number of times).
    bool EvaluatesTo(const std::string& script, const std::string& expected);
    // Sends a text and waits for its echo.
    bool RoundTrip(const std::string& text);
    // Waits until WaitForClose has returned (a generous bound); false when it did not.
    bool WaitUntilClosed() const;

    std::vector<std::string> OpenedLinks() const;
    std::thread::id WindowThread() const { return windowThread_; }
    std::thread::id LastMessageThread() const;

    TempFolder folder;
    ui::GtkPhotinoWindow window;
    Inbox inbox;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> openedLinks_;
    std::thread::id windowThread_;
    std::thread::id lastMessageThread_;
    std::atomic<int> nextScript_ = 0;
    std::atomic<bool> closed_ = false;
};

} // namespace launcher::testkit
