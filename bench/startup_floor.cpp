// The floor of the start-up benchmark: the least a WebKitGTK window can do to show a local page.
//
//   startup_floor PAGE.html
//
// One undecorated GTK 3 window of the launcher's size, centred, holding a web view with the default
// settings that loads the page. The page is expected to post one message to the handler "floor" once
// its document has loaded. Marks the same events as the launcher's window when RODAZUVAVI_STARTUP_TRACE
// is set, as "startup-trace <event> <CLOCK_MONOTONIC ns>" lines on standard error:
//   window-mapped         the window is on the screen
//   page-message          the page's message arrived
//   page-load-finished    the engine reports the page's load as finished
// Runs until SIGTERM or SIGINT, or until the window is closed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <memory>
#include <string>
#include <string_view>
#include <webkit2/webkit2.h>

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 800;

bool TraceEnabled() {
    static const bool enabled = [] {
        const char* value = std::getenv("RODAZUVAVI_STARTUP_TRACE");
        return value != nullptr && *value != '\0' && std::string_view(value) != "0";
    }();
    return enabled;
}

void Mark(std::string_view event) {
    if (!TraceEnabled()) {
        return;
    }
    const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    const std::string line = "startup-trace " + std::string(event) + ' ' + std::to_string(now.count()) + '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

struct GFreeDeleter {
    void operator()(void* memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<char, GFreeDeleter>;

struct MainLoopUnref {
    void operator()(GMainLoop* loop) const { g_main_loop_unref(loop); }
};
using MainLoopPtr = std::unique_ptr<GMainLoop, MainLoopUnref>;

gboolean OnMapped(GtkWidget* window, GdkEvent*, gpointer) {
    Mark("window-mapped");
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&OnMapped), nullptr);
    return FALSE;
}

void OnMessage(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
    Mark("page-message");
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) {
        Mark("page-load-finished");
    }
}

struct Run {
    MainLoopPtr loop{g_main_loop_new(nullptr, FALSE)};
    // Owned by GTK's list of toplevels; null once destroyed.
    GtkWidget* window = nullptr;
};

gboolean QuitLoop(gpointer data) {
    g_main_loop_quit(static_cast<Run*>(data)->loop.get());
    return G_SOURCE_CONTINUE;
}

void OnDestroyed(GtkWidget*, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    run.window = nullptr;
    g_main_loop_quit(run.loop.get());
}

void ShowPage(const std::string& pageUri, Run& run) {
    GtkWidget* const window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Startup Floor");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

    GtkWidget* const view = webkit_web_view_new();
    WebKitUserContentManager* const content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view));
    g_signal_connect(content, "script-message-received::floor", G_CALLBACK(&OnMessage), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "floor");
    g_signal_connect(view, "load-changed", G_CALLBACK(&OnLoadChanged), nullptr);

    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "map-event", G_CALLBACK(&OnMapped), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(&OnDestroyed), &run);
    run.window = window;
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), pageUri.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: startup_floor PAGE.html\n", stderr);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("startup_floor: no display\n", stderr);
        return 1;
    }
    const std::filesystem::path page = std::filesystem::absolute(argv[1]);
    const GCharPtr uri{g_filename_to_uri(page.c_str(), nullptr, nullptr)};
    if (!uri) {
        std::fputs("startup_floor: the page's path is no file name\n", stderr);
        return 2;
    }

    Run run;
    ShowPage(uri.get(), run);
    const guint onTerm = g_unix_signal_add(SIGTERM, &QuitLoop, &run);
    const guint onInt = g_unix_signal_add(SIGINT, &QuitLoop, &run);
    g_main_loop_run(run.loop.get());
    g_source_remove(onTerm);
    g_source_remove(onInt);
    if (run.window != nullptr) {
        gtk_widget_destroy(run.window);
    }
    return 0;
}
