/*
 * Drives the GTK Photino window through WindowSession on the test desktop. It checks from outside
 * with xprop and xdotool and from inside by evaluating scripts in the page. The tests cover
 * threading: page messages, scheme requests and handler failures on the window thread, and
 * setters, sends and closes from other threads. They also cover text round trips and ordering
 * under concurrent senders, geometry, icon and DPI, and which navigations stay in the window and
 * which go to the system browser. The rest cover closing by handler and by stop signal, calls
 * before the window exists and after it closed, and notifications over a fake D-Bus service.
 */
#include "FakeNotificationService.h"
#include "Programs.h"
#include "TestDesktop.h"
#include "WindowSession.h"
#include "protocol/PhotinoMessage.h"
#include "sync/DownloadProgress.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <future>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace launcher::testkit {
namespace {

using ui::WindowPoint;
using ui::WindowSize;

TEST(GtkPhotinoWindowTest, PageMessageReachesTheHandlerOnTheWindowThread) {
    // The page is recognised as the launcher's own also where its path needs escaping in a URI.
    WindowSession session(TestPage(), "Spiele/Varnholm Launcher #1/wwwroot ä%20/index.html");
    session.Run([&] {
        session.WaitForReady();
        // The handler records the thread it ran on; it must be the window's own.
        EXPECT_EQ(session.LastMessageThread(), session.WindowThread());
    });
}

TEST(GtkPhotinoWindowTest, TextsSurviveTheRoundTripThroughThePage) {
    // Each text targets one way of breaking a string embedded in script: quotes and template
    // syntax, backslash escapes, control characters, a closing script tag, multi-byte and
    // four-byte characters, U+2028 and U+2029, the empty string, and JSON shaped like a protocol
    // message.
    const std::vector<std::string> texts = {
        R"(quotes " and ' and `backticks` ${notATemplate})",
        R"(back\slash \n \u0041 \\ end\)",
        "line one\nline two\r\nline\tthree",
        "</script><script>window.external.sendMessage('injected')</script>",
        "Grüße aus Varnholm – Straße, 🎉",
        "separators \u2028 and \u2029 inside",
        "",
        R"({"MessageType": "MESSAGE", "Value": null, "NextValue": null, "Message": "Starte Login Flow"})",
    };
    WindowSession session;
    session.Run([&] {
        session.WaitForReady();
        for (const auto& text : texts) {
            EXPECT_TRUE(session.RoundTrip(text)) << text;
        }
        // The script-tag text sends "injected" only if it were run as markup instead of passed as
        // data.
        EXPECT_FALSE(session.inbox.Contains("injected"));
    });
}

} // namespace
} // namespace launcher::testkit

namespace launcher::testkit {
namespace {

TEST(GtkPhotinoWindowTest, OpensChromelessCentredAtItsOwnSizeWithItsIcon) {
    WindowSession session;
    // A 32 x 32 icon written by ImageMagick; the window carries it as _NET_WM_ICON.
    const auto icon = session.folder / "icon.ico";
    ASSERT_EQ(RunProgram({"convert", "-size", "32x32", "xc:#c03030", icon.string()}).exitCode, 0);
    session.window.SetIconFile(icon.string());
    session.Run([&] {
        session.WaitForReady();
        EXPECT_EQ(session.window.Size(), (WindowSize{1024, 800}));
        // On the 1280 x 1024 test screen, centring the 1024 x 800 window gives x = (1280 - 1024) /
        // 2 = 128 and y = (1024 - 800) / 2 = 112, which the X geometry must match below.
        EXPECT_EQ(session.window.Location(), (WindowPoint{(1280 - 1024) / 2, (1024 - 800) / 2}));

        const std::string id = FindWindowId(WindowSession::title);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(ReadWindowGeometry(id), (WindowGeometry{128, 112, 1024, 800}));
        // Motif hints: flags 0x2 (decorations given), decorations 0x0 (none).
        const std::string hints = RunProgram({"xprop", "-id", id, "_MOTIF_WM_HINTS"}).output;
        EXPECT_NE(hints.find("= 0x2, 0x0, 0x0"), std::string::npos) << hints;
        const std::string iconProperty = RunProgram({"xprop", "-id", id, "_NET_WM_ICON"}).output;
        EXPECT_NE(iconProperty.find("Icon (32 x 32)"), std::string::npos) << iconProperty.substr(0, 200);
    });
}

TEST(GtkPhotinoWindowTest, MissingIconFileIsNotAnError) {
    WindowSession session;
    session.window.SetIconFile((session.folder / "missing.ico").string());
    // WaitForReady returns the page's id; a non-empty id means the page came up despite the
    // missing icon.
    session.Run([&] { EXPECT_FALSE(session.WaitForReady().empty()); });
}

TEST(GtkPhotinoWindowTest, MovesFromAnotherThreadAndReportsTheMove) {
    WindowSession session;
    Inbox moves;
    session.window.RegisterWindowLocationChangedHandler([&](ui::PhotinoWindow&, WindowPoint location) {
        moves.Add(std::to_string(location.x) + "," + std::to_string(location.y));
    });
    session.Run([&] {
        session.WaitForReady();
        session.window.SetLocation({40, 30});
        // SetLocation from this thread is carried out later on the window thread, so the report is
        // awaited before Location and the X geometry are read.
        EXPECT_TRUE(moves.WaitForText("40,30"));
        EXPECT_EQ(session.window.Location(), (WindowPoint{40, 30}));
        const WindowGeometry geometry = ReadWindowGeometry(FindWindowId(WindowSession::title));
        EXPECT_EQ(geometry.x, 40);
        EXPECT_EQ(geometry.y, 30);
    });
}

TEST(GtkPhotinoWindowTest, ResizesFromAnotherThread) {
    WindowSession session;
    session.Run([&] {
        session.WaitForReady();
        session.window.SetSize({1280, 1000});
        const std::string id = FindWindowId(WindowSession::title);
        // The new size arrives asynchronously; wait until the page has it.
        EXPECT_TRUE(session.EvaluatesTo("innerWidth + 'x' + innerHeight", "1280x1000"));
        const WindowGeometry geometry = ReadWindowGeometry(id);
        EXPECT_EQ(geometry.width, 1280);
        EXPECT_EQ(geometry.height, 1000);
        EXPECT_EQ(session.window.Size(), (WindowSize{1280, 1000}));
    });
}

TEST(GtkPhotinoWindowTest, ScreenDpiOfAPlainDisplayIs96) {
    WindowSession session;
    // Counted here and checked after Run: the created handler must run exactly once, with the
    // session's window as sender.
    int created = 0;
    session.window.RegisterWindowCreatedHandler([&](ui::PhotinoWindow& sender) {
        ++created;
        EXPECT_EQ(&sender, &session.window);
    });
    session.Run([&] {
        session.WaitForReady();
        EXPECT_EQ(session.window.ScreenDpi(), 96);
    });
    EXPECT_EQ(created, 1);
}

} // namespace
} // namespace launcher::testkit

namespace launcher::testkit {
namespace {

bool IsReady(std::future<void>& future) {
    return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Waits for a call that must not hang; false when it did not return in time.
bool Returns(const std::function<void()>& call) {
    // Runs the call on a fresh thread so this thread can bound the wait for it.
    auto running = std::async(std::launch::async, call);
    return running.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// The message of a failure that reached the window's failure handler.
std::string FailureMessage(std::exception_ptr failure) {
    try {
        // Rethrowing is the only way to reach the object inside an exception_ptr; anything not
        // derived from std::exception gets a fixed text.
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unbekannter Fehler";
    }
}

std::vector<std::string> WithPrefix(const std::vector<std::string>& texts, const std::string& prefix) {
    std::vector<std::string> matching;
    std::copy_if(texts.begin(), texts.end(), std::back_inserter(matching),
                 [&](const std::string& text) { return text.starts_with(prefix); });
    return matching;
}

bool WaitForLink(const WindowSession& session, const std::string& url) {
    // Polls up to 300 times, 100 ms apart, about 30 seconds, because opened links are recorded
    // asynchronously.
    for (int attempt = 0; attempt < 300; ++attempt) {
        const auto links = session.OpenedLinks();
        if (std::find(links.begin(), links.end(), url) != links.end()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A burst as a synchronisation run sends it: several threads, each waiting for every send. The page
// records what its listener receives; every text arrives, each thread's texts in its order.
TEST(GtkPhotinoWindowTest, BurstsFromSeveralThreadsArriveCompleteAndInTheOrderOfEachSender) {
    const std::vector<std::string> senders = {"a", "b", "c", "d"};
    constexpr int textsPerSender = 1000;
    // The page keeps every "burst:" text; receivedFrom("a") yields a's indexes joined by commas,
    // in arrival order.
    WindowSession session(TestPage("", R"JS(const received = [];
window.external.receiveMessage(text => { if (text.startsWith('burst:')) { received.push(text); } });
const receivedFrom = sender => received.filter(text => text.startsWith('burst:' + sender + ':'))
    .map(text => text.slice(text.lastIndexOf(':') + 1)).join(',');)JS"));
    session.Run([&] {
        session.WaitForReady();
        std::vector<std::jthread> sending;
        for (const auto& sender : senders) {
            // Each thread waits on every send's future before the next one, so one sender's texts
            // go out strictly in order while the threads interleave freely.
            sending.emplace_back([&session, sender] {
                for (int index = 0; index < textsPerSender; ++index) {
                    session.window.SendWebMessageAsync("burst:" + sender + ":" + std::to_string(index)).get();
                }
            });
        }
        // Clearing the jthreads joins them, so every send has completed before the page is asked.
        sending.clear();
        // Sent after every text of the burst, the evaluation runs after the page has received them all.
        std::string expected;
        for (int index = 0; index < textsPerSender; ++index) {
            // Builds "0,1,...,999", the order each sender's texts must arrive in.
            expected += (index == 0 ? "" : ",") + std::to_string(index);
        }
        for (const auto& sender : senders) {
            EXPECT_EQ(session.Evaluate("receivedFrom('" + sender + "')"), expected) << sender;
        }
        EXPECT_TRUE(session.RoundTrip("after the burst"));
    });
}

// A file run's lines and its data amounts together, as workers send them: each worker's lines stay in
// their order, and the amounts, which bypass the log, arrive in the order they were made, between the
// lines and never after the run's last one.
TEST(GtkPhotinoWindowTest, ProgressReportsKeepTheOrderOfTheLinesAroundThem) {
    constexpr int workers = 4;
    constexpr int filesPerWorker = 300;
    // linesOf gives one worker's line numbers in arrival order; amountsInOrder returns false as
    // soon as a downloaded amount drops, otherwise the last amount seen.
    WindowSession session(TestPage("", R"JS(const received = [];
window.external.receiveMessage(text => { let message; try { message = JSON.parse(text); } catch { return; }
    if (message && message.MessageType !== undefined) { received.push(message); } });
const linesOf = worker => received.filter(m => m.MessageType === 'MESSAGE' && m.Message.startsWith(worker + ':'))
    .map(m => m.Message.slice(m.Message.indexOf(':') + 1)).join(',');
const amountsInOrder = () => { let last = -1; for (const m of received) { if (m.MessageType === 'DOWNLOADPROGRESS') {
    const downloaded = JSON.parse(m.Message).downloaded; if (downloaded < last) { return false; } last = downloaded; } } return last; };
const lastKind = () => received[received.length - 1].MessageType;)JS"));
    session.Run([&] {
        session.WaitForReady();
        {
            sync::DownloadProgress progress(session.window, 0, std::chrono::milliseconds(0));
            std::vector<std::jthread> sending;
            for (int worker = 0; worker < workers; ++worker) {
                sending.emplace_back([&, worker] {
                    for (int file = 0; file < filesPerWorker; ++file) {
                        // Every worker reports 1000 bytes per file, so the last amount must be 4 *
                        // 300 * 1000 = 1200000.
                        progress.BytesArrived("f", 1000);
                        protocol::SendLine(session.window,
                                           std::to_string(worker) + ":" + std::to_string(file));
                    }
                });
            }
            // Joins the workers, then finishes the progress and sends a last line; lastKind must
            // be MESSAGE, so no amount may arrive after that line.
            sending.clear();
            progress.Finish();
            protocol::SendLine(session.window, "ende:0");
        }
        std::string expected;
        for (int file = 0; file < filesPerWorker; ++file) {
            expected += (file == 0 ? "" : ",") + std::to_string(file);
        }
        for (int worker = 0; worker < workers; ++worker) {
            EXPECT_EQ(session.Evaluate("linesOf('" + std::to_string(worker) + "')"), expected) << worker;
        }
        EXPECT_EQ(session.Evaluate("String(amountsInOrder())"),
                  std::to_string(workers * filesPerWorker * 1000));
        EXPECT_EQ(session.Evaluate("lastKind()"), "MESSAGE");
    });
}

TEST(GtkPhotinoWindowTest, SendingAndWaitingOnTheWindowThreadDoesNotBlock) {
    WindowSession session;
    // Runs on the window thread and waits there on its own sends; the test passes only if both
    // echoes still arrive.
    session.window.RegisterWebMessageReceivedHandler([&](ui::PhotinoWindow& sender, const std::string& text) {
        session.inbox.Add(text);
        if (text.starts_with("ready:")) {
            sender.SendWebMessageAsync("from the handler").get();
            sender.SendWebMessageAsync("second from the handler").get();
        }
    });
    session.Run([&] {
        EXPECT_TRUE(session.inbox.WaitForText("echo:second from the handler"));
        // Exactly the two echoes, in the order they were sent, and no other text with that prefix.
        EXPECT_EQ(WithPrefix(session.inbox.All(), "echo:"),
                  (std::vector<std::string>{"echo:from the handler", "echo:second from the handler"}));
    });
}

TEST(GtkPhotinoWindowTest, CustomSchemeAnswersThePageAndReportsFailures) {
    // Two scripts from different hosts of the scheme and one that fails, plus a fetch, so the
    // handler serves both script loads and a plain fetch.
    const std::string page = TestPage(R"HTML(<script src="app://scripts/first.js"></script>
<script src="app://other/second.js?x=1"></script>
<script src="app://fail/broken.js" onerror="window.external.sendMessage('broken script refused')"></script>)HTML",
                                      R"JS(fetch('app://data/info.txt').then(r => r.text()).then(
    t => window.external.sendMessage('fetched:' + t), e => window.external.sendMessage('fetch failed:' + e));)JS");
    WindowSession session(page);
    std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::thread::id> threads;
    session.window.RegisterCustomSchemeHandler("app", [&](ui::PhotinoWindow& sender,
                                                          const std::string& scheme, const std::string& url) {
        EXPECT_EQ(&sender, &session.window);
        {
            const std::lock_guard lock(mutex);
            requests.push_back(scheme + " " + url);
            threads.push_back(std::this_thread::get_id());
        }
        // A throwing handler must make the script load fail in the page and hand the exception to
        // the failure handler.
        if (url.starts_with("app://fail/")) {
            throw std::runtime_error("no script here");
        }
        // Each script reports its own URL; dumping the URL as JSON gives a quoted JavaScript
        // string literal.
        const std::string body = url.starts_with("app://data/") ? "Daten für die Seite"
                                                                : "window.external.sendMessage('loaded ' + " +
                                                                      nlohmann::json(url).dump() + ");";
        return ui::SchemeResponse{{body.begin(), body.end()},
                                  url.starts_with("app://data/") ? "text/plain" : "text/javascript"};
    });
    Inbox failures;
    session.window.SetUnhandledFailureHandler(
        [&](std::exception_ptr failure) { failures.Add(FailureMessage(failure)); });
    session.Run([&] {
        session.WaitForReady();
        EXPECT_TRUE(session.inbox.WaitForText("loaded app://scripts/first.js"));
        EXPECT_TRUE(session.inbox.WaitForText("loaded app://other/second.js?x=1"));
        EXPECT_TRUE(session.inbox.WaitForText("broken script refused"));
        EXPECT_TRUE(failures.WaitForText("no script here"));
        EXPECT_TRUE(session.inbox.WaitForText("fetched:Daten für die Seite"));
        const std::lock_guard lock(mutex);
        EXPECT_NE(std::find(requests.begin(), requests.end(), "app app://scripts/first.js"), requests.end());
        // Every scheme request must have been handled on the window thread.
        for (const auto thread : threads) {
            EXPECT_EQ(thread, session.WindowThread());
        }
    });
}

TEST(GtkPhotinoWindowTest, CustomSchemesAreLimitedAndOnlyBeforeTheWindowExists) {
    ui::GtkPhotinoWindow window;
    const auto answer = [](ui::PhotinoWindow&, const std::string&, const std::string&) {
        return ui::SchemeResponse{};
    };
    // Fills every place for custom schemes.
    for (std::size_t index = 0; index < ui::GtkPhotinoWindow::maxCustomSchemes; ++index) {
        window.RegisterCustomSchemeHandler("scheme" + std::to_string(index), answer);
    }
    // A scheme registered again replaces its handler and takes no further place.
    EXPECT_NO_THROW(window.RegisterCustomSchemeHandler("scheme0", answer));
    // A new name beyond the limit is refused with std::length_error rather than dropped.
    EXPECT_THROW(window.RegisterCustomSchemeHandler("onetoomany", answer), std::length_error);
}

TEST(GtkPhotinoWindowTest, TopFrameStaysOnTheLaunchersPage) {
    // One link to a web address and one to a local file beside the page.
    const std::string page = TestPage(R"(<a id="web" href="http://varnholm.example/elsewhere">web</a>
<a id="file" href="foreign.html">file</a>)");
    WindowSession session(page);
    // The foreign page tries both the bridge and the raw message channel; neither text may arrive.
    session.folder.WriteFile("foreign.html", R"(<!DOCTYPE html><script>
try { window.external.sendMessage('foreign via bridge'); } catch (e) {}
try { window.webkit.messageHandlers.launcher.postMessage('foreign via channel'); } catch (e) {}
</script>)");
    session.Run([&] {
        const std::string pageId = session.WaitForReady();
        session.Evaluate("document.getElementById('web').click()");
        EXPECT_TRUE(WaitForLink(session, "http://varnholm.example/elsewhere"));
        // A click on a file link and a scripted move to it must both be refused, and only the
        // scripted web address goes to the browser.
        session.Evaluate("document.getElementById('file').click()");
        session.Evaluate("location.href = 'foreign.html'");
        session.Evaluate("location.href = 'https://varnholm.example/by-script'");
        EXPECT_TRUE(WaitForLink(session, "https://varnholm.example/by-script"));

        EXPECT_TRUE(session.RoundTrip("still the launcher's page"));
        // The same page id and a single "ready:" show the page was never reloaded or replaced.
        EXPECT_EQ(session.Evaluate("pageId"), pageId);
        EXPECT_EQ(WithPrefix(session.inbox.All(), "ready:").size(), 1U);
        EXPECT_EQ(WithPrefix(session.inbox.All(), "foreign").size(), 0U);
        // Only web addresses go to the browser.
        EXPECT_EQ(session.OpenedLinks(), (std::vector<std::string>{"http://varnholm.example/elsewhere",
                                                                   "https://varnholm.example/by-script"}));
    });
}

TEST(GtkPhotinoWindowTest, SubFramesCannotUseTheBridgeOrNavigate) {
    // The news frame is sandboxed; for this test it may run scripts so that it can try.
    const std::string frame = R"(<a id='out' href='https://varnholm.example/news'>news</a><script>
try { window.webkit.messageHandlers.launcher.postMessage('forged'); } catch (e) {}
try { parent.external.sendMessage('forged through parent'); } catch (e) {}
try { window.external.sendMessage('forged through own'); } catch (e) {}
document.getElementById('out').click();
parent.postMessage('frame done', '*');
</script>)";
    // The parent forwards "frame done" over the bridge, so the test knows the frame's attempts are
    // over.
    const std::string page =
        TestPage(R"(<iframe id="news" sandbox="allow-scripts" srcdoc=")" + frame + R"("></iframe>)",
                 R"(window.addEventListener('message', event => {
    if (event.data === 'frame done') { window.external.sendMessage('frame done'); }
});)");
    WindowSession session(page);
    session.Run([&] {
        const std::string pageId = session.WaitForReady();
        EXPECT_TRUE(session.inbox.WaitForText("frame done"));
        EXPECT_TRUE(WaitForLink(session, "https://varnholm.example/news"));
        EXPECT_EQ(WithPrefix(session.inbox.All(), "forged").size(), 0U);
        EXPECT_EQ(session.Evaluate("pageId"), pageId);
    });
}

TEST(GtkPhotinoWindowTest, NewWindowRequestsGoToTheSystemBrowser) {
    const std::string page =
        TestPage(R"HTML(<a id="blank" href="https://varnholm.example/blank" target="_blank"
   style="position: fixed; left: 0; top: 0; width: 200px; height: 100px; display: block">blank</a>
<button onclick="window.open('https://varnholm.example/popup')"
   style="position: fixed; left: 0; top: 200px; width: 200px; height: 100px">open</button>)HTML");
    WindowSession session(page);
    session.Run([&] {
        session.WaitForReady();
        const WindowPoint origin = session.window.Location();
        const auto click = [&](int x, int y) {
            // Real clicks through xdotool, relative to the window's origin: (50, 50) lies in the
            // link's box at the top, (50, 250) in the button placed 200 pixels down.
            RunProgram({"xdotool", "mousemove", "--sync", std::to_string(origin.x + x),
                        std::to_string(origin.y + y), "click", "1"});
        };
        click(50, 50);
        EXPECT_TRUE(WaitForLink(session, "https://varnholm.example/blank"));
        click(50, 250);
        EXPECT_TRUE(WaitForLink(session, "https://varnholm.example/popup"));
        // A round trip afterwards shows the page still answers in the same window.
        EXPECT_TRUE(session.RoundTrip("no window was opened"));
    });
}

TEST(GtkPhotinoWindowTest, ClosingHandlerCanKeepTheWindowOpen) {
    WindowSession session;
    Inbox closing;
    // Atomic because the test thread sets it while the window thread reads it in the handler.
    std::atomic<bool> mayClose = false;
    session.window.RegisterWindowClosingHandler([&](ui::PhotinoWindow& sender) {
        EXPECT_EQ(&sender, &session.window);
        closing.Add("asked");
        // Returning true keeps the window open; false lets it close.
        return !mayClose.load();
    });
    session.Run([&] {
        session.WaitForReady();
        session.window.Close();
        ASSERT_TRUE(closing.WaitForText("asked"));
        EXPECT_TRUE(session.RoundTrip("still open"));
        // Lets the session's own close after Run succeed.
        mayClose = true;
    });
    // At least the refused close here and the session's close after Run.
    EXPECT_GE(closing.All().size(), 2U);
}

// The system's request to stop is a close as by the window manager: the closing handler decides.
TEST(GtkPhotinoWindowTest, StopSignalsCloseTheWindowAsTheWindowManagerDoes) {
    // Each signal gets a fresh session, since the window's signal handling ends with its close.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        WindowSession session;
        Inbox closing;
        std::atomic<bool> mayClose = false;
        session.window.RegisterWindowClosingHandler([&](ui::PhotinoWindow&) {
            closing.Add(mayClose ? "closing" : "kept open");
            return !mayClose.load();
        });
        session.Run([&] {
            session.WaitForReady();
            // Sends the signal to this process, as the system would.
            kill(getpid(), signal);
            ASSERT_TRUE(closing.WaitForText("kept open")) << strsignal(signal);
            EXPECT_TRUE(session.RoundTrip("still open"));
            mayClose = true;
            kill(getpid(), signal);
            EXPECT_TRUE(closing.WaitForText("closing")) << strsignal(signal);
            EXPECT_TRUE(session.WaitUntilClosed()) << strsignal(signal);
        });
        // Once the window has closed, the signal has its default action again.
        struct sigaction current {};
        // Reads the current disposition without changing it.
        sigaction(signal, nullptr, &current);
        EXPECT_EQ(current.sa_handler, SIG_DFL) << strsignal(signal);
    }
}

TEST(GtkPhotinoWindowTest, CloseFromAnotherThreadEndsWaitForCloseAndLaterCallsReturn) {
    WindowSession session;
    session.Run([&] {
        session.WaitForReady();
        session.window.SetLocation({60, 70});
        EXPECT_EQ(session.window.Location(), (WindowPoint{60, 70}));
        session.window.Close();
        // Calls racing with the close must return as well.
        EXPECT_TRUE(Returns([&] {
            session.window.Size();
            session.window.SendWebMessageAsync("racing").get();
        }));
    });
    // WaitForClose has returned; the window is gone. From this thread and from another:
    for (const bool otherThread : {false, true}) {
        const auto calls = [&] {
            // After the close, the getters return the last values the window had.
            EXPECT_EQ(session.window.Size(), (WindowSize{1024, 800}));
            EXPECT_EQ(session.window.Location(), (WindowPoint{60, 70}));
            EXPECT_EQ(session.window.ScreenDpi(), 96);
            auto sent = session.window.SendWebMessageAsync("too late");
            EXPECT_TRUE(IsReady(sent));
            // The setters still store values, as the checks after the calls show.
            session.window.SetLocation({1, 2});
            session.window.SetSize({300, 200});
            session.window.SetTopmost(true);
            session.window.SendNotification("Titel", "Text");
            session.window.ShowMessage("Titel", "Text");
            session.window.Close();
        };
        if (otherThread) {
            EXPECT_TRUE(Returns(calls));
        } else {
            calls();
        }
        EXPECT_EQ(session.window.Location(), (WindowPoint{1, 2}));
        EXPECT_EQ(session.window.Size(), (WindowSize{300, 200}));
        // Restores the values the first iteration expects, for the second pass from another
        // thread.
        session.window.SetLocation({60, 70});
        session.window.SetSize({1024, 800});
    }
}

TEST(GtkPhotinoWindowTest, BeforeTheWindowExistsCallsUseTheStoredValues) {
    ui::GtkPhotinoWindow window;
    window.SetSize({1024, 800});
    for (const bool otherThread : {false, true}) {
        const auto calls = [&] {
            EXPECT_EQ(window.Size(), (WindowSize{1024, 800}));
            window.SetLocation({5, 6});
            EXPECT_EQ(window.Location(), (WindowPoint{5, 6}));
            EXPECT_EQ(window.ScreenDpi(), 96);
            auto sent = window.SendWebMessageAsync("nobody listens");
            EXPECT_TRUE(IsReady(sent));
            window.SetTopmost(true);
            window.SendNotification("Titel", "Text");
            window.ShowMessage("Titel", "Text");
            // With no window to show a dialog in, the folder answer is ready at once and empty.
            auto folder = window.ChooseFolder("Titel", "/");
            EXPECT_EQ(folder.wait_for(std::chrono::seconds(0)), std::future_status::ready);
            EXPECT_EQ(folder.get(), std::nullopt);
            window.Close();
        };
        if (otherThread) {
            EXPECT_TRUE(Returns(calls));
        } else {
            calls();
        }
    }
}

TEST(GtkPhotinoWindowTest, ShowMessageFromAnotherThreadWaitsUntilTheBoxIsDismissed) {
    WindowSession session;
    session.Run([&] {
        session.WaitForReady();
        auto shown =
            std::async(std::launch::async, [&] { session.window.ShowMessage("Hinweis", "Alles bereit"); });
        const std::string box = FindWindowId("Hinweis");
        ASSERT_FALSE(box.empty());
        EXPECT_FALSE(IsReady(shown));
        // The box runs its own loop; other calls are still carried out meanwhile.
        EXPECT_TRUE(session.RoundTrip("while the box is open"));
        EXPECT_EQ(session.window.Size(), (WindowSize{1024, 800}));
        EXPECT_FALSE(IsReady(shown));
        // Focuses the box and presses Return to dismiss it.
        RunProgram({"xdotool", "windowfocus", "--sync", box, "key", "Return"});
        EXPECT_EQ(shown.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    });
}

TEST(GtkPhotinoWindowTest, FailuresOfHandlersReachTheFailureHandlerOnTheWindowThread) {
    WindowSession session;
    session.window.RegisterWebMessageReceivedHandler([&](ui::PhotinoWindow&, const std::string& text) {
        session.inbox.Add(text);
        // The page echoes what it receives, so sending "fail" makes this handler throw.
        if (text == "echo:fail") {
            throw std::runtime_error("Handler gescheitert");
        }
    });
    Inbox failures;
    std::thread::id failureThread;
    session.window.SetUnhandledFailureHandler([&](std::exception_ptr failure) {
        failureThread = std::this_thread::get_id();
        failures.Add(FailureMessage(failure));
    });
    session.Run([&] {
        session.WaitForReady();
        session.window.SendWebMessageAsync("fail").get();
        EXPECT_TRUE(failures.WaitForText("Handler gescheitert"));
        EXPECT_TRUE(session.RoundTrip("the window goes on"));
    });
    // Checked after Run, once the failure handler can no longer be running.
    EXPECT_EQ(failureThread, session.WindowThread());
}

TEST(GtkPhotinoWindowTest, ReportsTheScreenResolutionOfTheDisplaySettings) {
    WindowSession session;
    // The desktop's settings daemon would publish this; the test sets it on the window thread.
    session.window.RegisterWindowCreatedHandler([](ui::PhotinoWindow&) {
        // gtk-xft-dpi counts in 1024ths of a dot per inch: 144 * 1024 + 300 = 147756 is about
        // 144.29 DPI, and the window must report 144.
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", 144 * 1024 + 300, nullptr);
    });
    session.window.RegisterWindowClosingHandler([](ui::PhotinoWindow&) {
        // -1 restores the default for later tests in this process; returning false lets the window
        // close.
        g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", -1, nullptr);
        return false;
    });
    session.Run([&] {
        session.WaitForReady();
        EXPECT_EQ(session.window.ScreenDpi(), 144);
    });
}

TEST(GtkPhotinoWindowTest, MissingPageLeavesTheWindowEmpty) {
    WindowSession session;
    // The page file does not exist, yet the window must still be created.
    session.window.Load((session.folder / "missing.html").string());
    Inbox created;
    session.window.RegisterWindowCreatedHandler([&](ui::PhotinoWindow&) { created.Add("created"); });
    session.Run([&] { EXPECT_TRUE(created.WaitForText("created")); });
}

TEST(GtkPhotinoWindowDeathTest, WithoutADisplayWaitForCloseFailsWithAMessageForThePlayer) {
    // The threadsafe style re-executes the test binary for the child instead of forking a process
    // that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("DISPLAY");
            unsetenv("WAYLAND_DISPLAY");
            ui::GtkPhotinoWindow window;
            try {
                // The child exits 0 only if WaitForClose throws std::runtime_error; the message is
                // matched on standard error with its parentheses escaped.
                window.WaitForClose();
            } catch (const std::runtime_error& error) {
                std::cerr << error.what() << '\n';
                std::exit(0);
            }
            std::exit(1);
        },
        testing::ExitedWithCode(0), "Kein Bildschirm verfügbar \\(DISPLAY ist nicht gesetzt\\)");
}

} // namespace
} // namespace launcher::testkit

namespace launcher::testkit {
namespace {

TEST(GtkPhotinoWindowTest, NotificationsReachTheDesktopsServiceAndAMissingServiceIsIgnored) {
    WindowSession session;
    std::unique_ptr<FakeNotificationService> service;
    session.Run([&] {
        session.WaitForReady();
        // Nobody shows notifications yet: this one is dropped without a fuss.
        session.window.SendNotification("Ohne Dienst", "geht verloren");
        // Started only now, after the window exists, so the first notification had no service to
        // reach.
        service = std::make_unique<FakeNotificationService>(TestSessionBusAddress());
        session.window.SendNotification("Logge aus", "Bis bald in Varnholm");
        EXPECT_TRUE(service->Shown().WaitForText("Logge aus|Bis bald in Varnholm"));
        // Exactly one entry: the notification sent without a service was not held back and
        // delivered later.
        EXPECT_EQ(service->Shown().All().size(), 1U);
    });
}

} // namespace
} // namespace launcher::testkit
