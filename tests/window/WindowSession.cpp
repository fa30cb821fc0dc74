/*
 * Drives a real window showing a test page for window tests. Inbox keeps every text the page
 * sends, never removing one, under a mutex and wakes waiters through a condition variable.
 * WindowSession writes the page, configures and loads the window, and in Run keeps the calling
 * thread in the window's loop while the driver runs on another thread; Evaluate and RoundTrip talk
 * to the page script through run:, ran: and echo: texts.
 */
#include "WindowSession.h"

#include "TestDesktop.h"

#include <gtest/gtest.h>

namespace launcher::testkit {

void Inbox::Add(const std::string& text) {
    {
        const std::lock_guard lock(mutex_);
        texts_.push_back(text);
    }
    // Waiters are notified after the lock is released, so they can take it at once.
    added_.notify_all();
}

std::vector<std::string> Inbox::All() const {
    const std::lock_guard lock(mutex_);
    return texts_;
}

bool Inbox::Contains(const std::string& text) const {
    const std::lock_guard lock(mutex_);
    return std::find(texts_.begin(), texts_.end(), text) != texts_.end();
}

std::optional<std::string> Inbox::WaitFor(const std::function<bool(const std::string&)>& predicate,
                                          std::chrono::seconds limit) const {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate is checked against all texts so far, not just new ones, and the first match in
    // arrival order wins; nothing found by the limit gives an empty result.
    added_.wait_for(lock, limit, [&] {
        const auto match = std::find_if(texts_.begin(), texts_.end(), predicate);
        if (match != texts_.end()) {
            found = *match;
        }
        return found.has_value();
    });
    return found;
}

std::optional<std::string> Inbox::WaitForPrefix(const std::string& prefix) const {
    return WaitFor([&](const std::string& text) { return text.starts_with(prefix); });
}

bool Inbox::WaitForText(const std::string& text) const {
    return WaitFor([&](const std::string& candidate) { return candidate == text; }).has_value();
}

// The script runs a run:N:code text in global scope through indirect eval and answers ran:N:result
// or ran:N:error:..., echoes any other text as echo:text, and reports ready:id on load with an id
// new for each load.
std::string TestPage(const std::string& body, const std::string& script) {
    return R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Testseite</title>
<style>html, body { margin: 0; height: 100%; background: #2a6f4e; }</style>
</head><body>)" +
           body + R"(
<script>
const pageId = Math.random().toString(36).slice(2);
window.external.receiveMessage(text => {
    const run = /^run:(\d+):([\s\S]*)$/.exec(text);
    if (run) {
        let result;
        try { result = String((0, eval)(run[2])); } catch (error) { result = 'error:' + error; }
        window.external.sendMessage('ran:' + run[1] + ':' + result);
        return;
    }
    window.external.sendMessage('echo:' + text);
});
window.addEventListener('load', () => window.external.sendMessage('ready:' + pageId));
)" + script +
           R"(
</script>
</body></html>
)";
}

WindowSession::WindowSession(const std::string& page, const std::string& pagePath) {
    UseTestDesktop();
    folder.WriteFile(pagePath, page);
    window.SetTitle(title);
    window.SetUseOsDefaultSize(false);
    window.SetSize({1024, 800});
    window.SetUseOsDefaultLocation(false);
    window.Center();
    window.SetChromeless(true);
    window.SetResizable(false);
    // Registered before Load, so the ready text the page sends on load reaches the inbox.
    window.RegisterWebMessageReceivedHandler([this](ui::PhotinoWindow&, const std::string& text) {
        {
            const std::lock_guard lock(mutex_);
            lastMessageThread_ = std::this_thread::get_id();
        }
        inbox.Add(text);
    });
    window.SetExternalLinkOpener([this](const std::string& url) {
        const std::lock_guard lock(mutex_);
        openedLinks_.push_back(url);
    });
    window.Load((folder / pagePath).string());
}

void WindowSession::Run(const std::function<void()>& driver) {
    windowThread_ = std::this_thread::get_id();
    closed_ = false;
    std::thread driving([&] {
        // An exception from the driver becomes a test failure instead of escaping the thread,
        // which would terminate the process.
        try {
            driver();
        } catch (const std::exception& failure) {
            ADD_FAILURE() << "driver failed: " << failure.what();
        }
        // Close does nothing before the window exists, and a closing handler may keep it open: ask
        // until the window is gone.
        while (!closed_) {
            window.Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // If waiting throws, closed_ still ends the driver's loop and the thread is joined before
    // rethrowing, since destroying a joinable std::thread terminates the process.
    try {
        window.WaitForClose();
    } catch (...) {
        closed_ = true;
        driving.join();
        throw;
    }
    closed_ = true;
    driving.join();
}

std::string WindowSession::WaitForReady() {
    const auto ready = inbox.WaitForPrefix("ready:");
    if (!ready) {
        throw std::runtime_error("the page did not report ready");
    }
    // Drops the 6 characters of ready: and leaves the page id.
    return ready->substr(6);
}

std::string WindowSession::Evaluate(const std::string& script) {
    // Texts stay in the inbox, so each call needs a fresh number: the third call sends
    // run:3:script and waits for ran:3:.
    const std::string prefix = "ran:" + std::to_string(++nextScript_) + ":";
    window.SendWebMessageAsync("run:" + prefix.substr(4) + script).get();
    const auto answer = inbox.WaitForPrefix(prefix);
    if (!answer) {
        throw std::runtime_error("the page did not run: " + script);
    }
    return answer->substr(prefix.size());
}

bool WindowSession::EvaluatesTo(const std::string& script, const std::string& expected) {
    // Retries for about 30 seconds, 100 ms apart, plus the time each evaluation takes.
    for (int attempt = 0; attempt < 300; ++attempt) {
        if (Evaluate(script) == expected) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool WindowSession::RoundTrip(const std::string& text) {
    window.SendWebMessageAsync(text).get();
    return inbox.WaitForText("echo:" + text);
}

bool WindowSession::WaitUntilClosed() const {
    for (int attempt = 0; attempt < 300 && !closed_; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return closed_;
}

std::vector<std::string> WindowSession::OpenedLinks() const {
    const std::lock_guard lock(mutex_);
    return openedLinks_;
}

std::thread::id WindowSession::LastMessageThread() const {
    const std::lock_guard lock(mutex_);
    return lastMessageThread_;
}

} // namespace launcher::testkit
