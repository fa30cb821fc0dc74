// Measures what one page message costs a sender on a worker thread, with the launcher's real page in
// the real window on the private test desktop, and how long until the page has handled them all.
// Prints the numbers; asserts nothing about them.
//
//   send_cost [messages per thread]

#include "TestDesktop.h"
#include "WindowSession.h"
#include "protocol/PhotinoMessage.h"
#include "testkit/TempFolder.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace launcher::testkit {
namespace {

using Clock = std::chrono::steady_clock;

std::string CurrentFileText(int thread, int index) {
    return protocol::WritePhotinoMessage({.MessageType = protocol::PhotinoMessageType::CURRENTFILE,
                                          .Value = 1,
                                          .NextValue = std::nullopt,
                                          .Message = "/home/spieler/Varnholm/client/Daten/Arbeiter" +
                                                     std::to_string(thread) + "/datei" +
                                                     std::to_string(index) + ".mul"});
}

// The launcher's page with one more listener, which answers a marker text once the page has handled
// everything sent before it.
void CopyPageWithMarkerListener(const TempFolder& folder) {
    std::filesystem::copy(PAGE_FOLDER, folder.Path(), std::filesystem::copy_options::recursive);
    std::string page = folder.ReadFile("index.html");
    const std::string listener = R"(<script>
window.external.receiveMessage(text => {
  if (text.startsWith("Sendekosten:")) { window.external.sendMessage(text + ":gesehen"); }
});
</script>
)";
    page.insert(page.rfind("</body>"), listener);
    folder.WriteFile("index.html", page);
}

// Every thread sends its messages one after the other, waiting for each send as protocol::Send does.
void MeasureSends(ui::PhotinoWindow& window, const Inbox& inbox, int threads, int perThread) {
    static int round = 0;
    const std::string marker = "Sendekosten:" + std::to_string(++round);
    const auto started = Clock::now();
    std::vector<std::jthread> senders;
    for (int thread = 0; thread < threads; ++thread) {
        senders.emplace_back([&window, thread, perThread] {
            for (int index = 0; index < perThread; ++index) {
                window.SendWebMessageAsync(CurrentFileText(thread, index)).get();
            }
        });
    }
    senders.clear();
    const std::chrono::duration<double, std::micro> sent = Clock::now() - started;
    window.SendWebMessageAsync(marker).get();
    const bool seen = inbox.WaitForText(marker + ":gesehen");
    const std::chrono::duration<double, std::milli> handled = Clock::now() - started;

    const int total = threads * perThread;
    std::cout << std::fixed << std::setprecision(1) << threads << " Thread(s) x " << perThread
              << " Nachrichten: gesendet nach " << sent.count() / 1000.0 << " ms, "
              << sent.count() * threads / total << " µs Wartezeit je Senden; von der Seite verarbeitet nach "
              << handled.count() << " ms" << (seen ? "" : " (Markierung nie gesehen)") << '\n';
}

int Run(int perThread) {
    UseTestDesktop();
    const TempFolder folder;
    CopyPageWithMarkerListener(folder);
    ui::GtkPhotinoWindow window;
    window.SetTitle("Sendekosten");
    window.SetUseOsDefaultSize(false);
    window.SetSize({1024, 800});
    window.SetChromeless(true);
    window.SetResizable(false);
    Inbox inbox;
    window.RegisterWebMessageReceivedHandler(
        [&inbox](ui::PhotinoWindow&, const std::string& text) { inbox.Add(text); });
    window.Load((folder / "index.html").string());

    std::jthread driver([&] {
        if (!inbox.WaitFor([](const std::string& text) { return text.find("READY") != std::string::npos; })) {
            std::cerr << "Die Seite hat sich nicht gemeldet\n";
        } else {
            MeasureSends(window, inbox, 1, 200); // warm-up
            MeasureSends(window, inbox, 1, perThread);
            MeasureSends(window, inbox, 4, perThread);
        }
        window.Close();
    });
    window.WaitForClose();
    return 0;
}

} // namespace
} // namespace launcher::testkit

int main(int argc, char** argv) {
    const int perThread = argc > 1 ? std::atoi(argv[1]) : 2000;
    return launcher::testkit::Run(perThread > 0 ? perThread : 2000);
}
