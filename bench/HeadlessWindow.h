/*
 * Stands in for ui::PhotinoWindow by overriding its calls with no-ops. Setters and registrations
 * return the window itself, so chained configuration calls still work. Queries give default
 * values. Only the web-message send path keeps state: two atomic counters that the caller reads
 * after the run.
 */
#pragma once

// A window without a screen for the sync benchmark: it counts what the run sends and completes every
// send at once, so a measurement shows the run's own cost and none of a page's.

#include "ui/PhotinoWindow.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

namespace launcher::bench {

class HeadlessWindow final : public ui::PhotinoWindow {
public:
    // These are totals since construction; nothing resets them.
    std::uint64_t SentMessages() const { return sentMessages_.load(); }
    std::uint64_t SentBytes() const { return sentBytes_.load(); }

    PhotinoWindow& SetTitle(const std::string&) override { return *this; }
    PhotinoWindow& SetIconFile(const std::string&) override { return *this; }
    PhotinoWindow& SetUseOsDefaultSize(bool) override { return *this; }
    PhotinoWindow& SetUseOsDefaultLocation(bool) override { return *this; }
    PhotinoWindow& Center() override { return *this; }
    PhotinoWindow& SetChromeless(bool) override { return *this; }
    PhotinoWindow& SetResizable(bool) override { return *this; }
    PhotinoWindow& RegisterCustomSchemeHandler(const std::string&, ui::CustomSchemeHandler) override {
        return *this;
    }
    // The handler is dropped, so nothing the caller registers here is ever invoked.
    PhotinoWindow& RegisterWebMessageReceivedHandler(ui::WebMessageHandler) override { return *this; }
    PhotinoWindow& RegisterWindowCreatedHandler(ui::WindowCreatedHandler) override { return *this; }
    PhotinoWindow& RegisterWindowLocationChangedHandler(ui::WindowLocationHandler) override { return *this; }
    PhotinoWindow& RegisterWindowClosingHandler(ui::WindowClosingHandler) override { return *this; }
    PhotinoWindow& Load(const std::string&) override { return *this; }
    // Returns at once, since Load shows nothing and no close will come.
    void WaitForClose() override {}

    PhotinoWindow& SetSize(ui::WindowSize) override { return *this; }
    ui::WindowSize Size() override { return {}; }
    ui::WindowPoint Location() override { return {}; }
    void SetLocation(ui::WindowPoint) override {}
    void ChangeLocation(const std::function<ui::WindowPoint(ui::WindowPoint current)>&) override {}
    int ScreenDpi() override { return 96; }
    void SetTopmost(bool) override {}
    void Close() override {}
    void ShowMessage(const std::string&, const std::string&, int, int) override {}
    void SendNotification(const std::string&, const std::string&) override {}

    // The promise is fulfilled before its future is handed out, so a caller that waits on it never
    // blocks. The text is counted by its size in bytes, not characters.
    std::future<void> SendWebMessageAsync(const std::string& text) override {
        // Relaxed order is enough here: each counter is an independent tally that orders no other
        // memory.
        sentMessages_.fetch_add(1, std::memory_order_relaxed);
        sentBytes_.fetch_add(text.size(), std::memory_order_relaxed);
        std::promise<void> sent;
        sent.set_value();
        return sent.get_future();
    }

    // Without a screen there is no dialog: nothing is chosen.
    std::future<std::optional<std::filesystem::path>> ChooseFolder(const std::string&,
                                                                   const std::filesystem::path&) override {
        std::promise<std::optional<std::filesystem::path>> chosen;
        chosen.set_value(std::nullopt);
        return chosen.get_future();
    }

private:
    // Only SendWebMessageAsync increments these counters.
    std::atomic<std::uint64_t> sentMessages_{0};
    std::atomic<std::uint64_t> sentBytes_{0};
};

} // namespace launcher::bench
