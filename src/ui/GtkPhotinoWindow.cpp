#include "ui/GtkPhotinoWindow.h"

#include "common/StartupTrace.h"
#include "platform/LocalBrowser.h"
#include "ui/GLibPointers.h"
#include "ui/PagePolicy.h"
#include "ui/RequestedLocation.h"
#include "ui/StopSignals.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtk/gtk.h>
#include <iostream>
#include <libnotify/notify.h>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>
#include <webkit2/webkit2.h>

namespace launcher::ui {

namespace {

constexpr int defaultScreenDpi = 96;

bool NotificationBusAvailable() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        address != nullptr && *address != '\0') {
        return true;
    }
    // Without an address the bus library would look for the runtime folder's bus socket and then try
    // to start a bus of its own; only the socket is worth trying.
    const char* runtimeFolder = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    return runtimeFolder != nullptr &&
           std::filesystem::exists(std::filesystem::path(runtimeFolder) / "bus", ignored);
}

} // namespace

// Values set before the window exists, and the values that reads fall back on while it does not.
struct GtkPhotinoWindow::Settings {
    std::string title;
    std::string iconFile;
    bool useOsDefaultSize = true;
    bool useOsDefaultLocation = true;
    bool center = false;
    bool chromeless = false;
    bool resizable = true;
    std::vector<std::pair<std::string, CustomSchemeHandler>> schemes;
    WebMessageHandler messageReceived;
    WindowCreatedHandler created;
    WindowLocationHandler locationChanged;
    WindowClosingHandler closing;
    std::optional<std::filesystem::path> pageFile;
    FailureHandler failureHandler;
    ExternalLinkOpener linkOpener = [](const std::string& url) { platform::LocalBrowser::OpenBrowser(url); };

    std::atomic<bool> started = false;
    std::atomic<std::thread::id> windowThread{};

    // Shared with callers on other threads.
    mutable std::mutex mutex;
    WindowSize size{};
    WindowPoint location{};
    int screenDpi = defaultScreenDpi;
    bool topmost = false;
};

// The GTK and WebKit side; every member function runs on the window thread.
struct GtkPhotinoWindow::Native {
    explicit Native(GtkPhotinoWindow& owner) : owner(owner) {}

    GtkPhotinoWindow& owner;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> contentManager;
    GMainLoop* loop = nullptr;
    // Owned by GTK's list of toplevels; null once destroyed.
    GtkWidget* window = nullptr;
    WebKitWebView* webView = nullptr;
    // Made with the window, with a fresh bridge token.
    std::optional<PagePolicy> policy;
    RequestedLocation requestedLocation;
    bool createdRaised = false;
    std::optional<WindowPoint> lastLocation;

    using FolderAnswer = std::promise<std::optional<std::filesystem::path>>;
    // The folder dialog on show and the promise of its answer; one at a time.
    struct FolderDialog {
        GObjectPtr<GtkFileChooserNative> chooser;
        FolderAnswer answer;
    };
    std::optional<FolderDialog> folderDialog;
    // The dialog answered last. It is let go of only when the next one is shown or the window is
    // released, never inside its own response, which GTK is still emitting.
    GObjectPtr<GtkFileChooserNative> answeredFolderDialog;

    Settings& settings() const { return *owner.settings_; }

    // Catches what a handler throws before it can reach the window system, and hands it to the
    // failure handler outside of the window system's call.
    template <class Action> void Guarded(Action&& action) noexcept {
        try {
            action();
        } catch (...) {
            ReportFailure(std::current_exception());
        }
    }

    void ReportFailure(std::exception_ptr failure) noexcept {
        auto report = [this, failure] {
            if (!settings().failureHandler) {
                std::terminate();
            }
            try {
                settings().failureHandler(failure);
            } catch (...) {
                std::terminate();
            }
        };
        try {
            if (!owner.tasks_->Post(report)) {
                report();
            }
        } catch (...) {
            std::terminate();
        }
    }

    void Create() {
        policy.emplace(settings().pageFile, NewBridgeToken());
        context.reset(webkit_web_context_new_ephemeral());
        // One local page and nothing to go back to: the smallest caches, and no page kept for history.
        webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context.get());
        for (const auto& [scheme, handler] : settings().schemes) {
            webkit_web_context_register_uri_scheme(context.get(), scheme.c_str(), &Native::OnSchemeRequest,
                                                   this, nullptr);
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        }

        contentManager.reset(webkit_user_content_manager_new());
        const std::string messageSignal = std::string("script-message-received::") + messageChannelName;
        g_signal_connect(contentManager.get(), messageSignal.c_str(), G_CALLBACK(&Native::OnScriptMessage),
                         this);
        webkit_user_content_manager_register_script_message_handler(contentManager.get(), messageChannelName);
        const std::string bridge = policy->BridgeScript();
        WebKitUserScript* script =
            webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager.get(), script);
        webkit_user_script_unref(script);

        webView = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                               "user-content-manager", contentManager.get(), nullptr));
        WebKitSettings* const viewSettings = webkit_web_view_get_settings(webView);
        webkit_settings_set_enable_developer_extras(viewSettings, FALSE);
        // The page is one document of boxes, text, two small images and short transitions, which the
        // CPU paints quickly. The GPU path would give the web process a GL context and a compositor
        // with its threads: on a software GL stack well over 100 MB and a good part of the start's CPU
        // time, and on some drivers a blank window.
        webkit_settings_set_hardware_acceleration_policy(viewSettings,
                                                         WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        g_signal_connect(webView, "decide-policy", G_CALLBACK(&Native::OnDecidePolicy), this);
        g_signal_connect(webView, "create", G_CALLBACK(&Native::OnCreateWebView), this);
        g_signal_connect(webView, "context-menu", G_CALLBACK(&Native::OnContextMenu), this);
        g_signal_connect(webView, "load-failed", G_CALLBACK(&Native::OnLoadFailed), this);

        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        BuildWindow();
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(webView));
        g_signal_connect(window, "delete-event", G_CALLBACK(&Native::OnDeleteEvent), this);
        g_signal_connect(window, "destroy", G_CALLBACK(&Native::OnDestroy), this);
        g_signal_connect(window, "configure-event", G_CALLBACK(&Native::OnConfigure), this);
        g_signal_connect(window, "map-event", G_CALLBACK(&Native::OnMapped), this);

        loop = g_main_loop_new(nullptr, FALSE);
        gtk_widget_show_all(window);
        gtk_widget_grab_focus(GTK_WIDGET(webView));
        if (settings().pageFile) {
            GCharPtr uri{g_filename_to_uri(settings().pageFile->c_str(), nullptr, nullptr)};
            if (uri) {
                webkit_web_view_load_uri(webView, uri.get());
            }
        }
    }

    void BuildWindow() {
        GtkWindow* const gtkWindow = GTK_WINDOW(window);
        gtk_window_set_title(gtkWindow, settings().title.c_str());
        SetIcon();
        gtk_window_set_decorated(gtkWindow, settings().chromeless ? FALSE : TRUE);
        gtk_window_set_resizable(gtkWindow, settings().resizable ? TRUE : FALSE);
        const auto [size, location, topmost] = [this] {
            const std::lock_guard lock(settings().mutex);
            return std::tuple{settings().size, settings().location, settings().topmost};
        }();
        if (!settings().useOsDefaultSize && size.width > 0 && size.height > 0) {
            ApplySize(size);
        }
        if (settings().center) {
            gtk_window_set_position(gtkWindow, GTK_WIN_POS_CENTER);
        } else if (!settings().useOsDefaultLocation) {
            gtk_window_move(gtkWindow, location.x, location.y);
        }
        gtk_window_set_keep_above(gtkWindow, topmost ? TRUE : FALSE);
    }

    void SetIcon() {
        if (settings().iconFile.empty()) {
            return;
        }
        GdkPixbuf* icon = gdk_pixbuf_new_from_file(settings().iconFile.c_str(), nullptr);
        if (icon != nullptr) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }
    }

    void ApplySize(WindowSize size) {
        // A window that the user may not resize takes the size it requests, not its default size.
        if (!settings().resizable) {
            gtk_widget_set_size_request(window, size.width, size.height);
        }
        gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
        gtk_window_resize(GTK_WINDOW(window), size.width, size.height);
    }

    WindowSize CurrentSize() const {
        int width = 0;
        int height = 0;
        gtk_window_get_size(GTK_WINDOW(window), &width, &height);
        return {width, height};
    }

    // Where the window system has the window now.
    WindowPoint ReportedLocation() const {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window), &x, &y);
        return {x, y};
    }

    // Where the window is or is on its way to.
    WindowPoint CurrentLocation() const { return requestedLocation.Current(ReportedLocation()); }

    void MoveTo(WindowPoint target) {
        requestedLocation.Requested(target, ReportedLocation());
        gtk_window_move(GTK_WINDOW(window), target.x, target.y);
    }

    int CurrentScreenDpi() const {
        const double resolution = gdk_screen_get_resolution(gtk_widget_get_screen(window));
        return resolution > 0 ? static_cast<int>(std::lround(resolution)) : defaultScreenDpi;
    }

    void RememberGeometry() {
        const WindowSize size = CurrentSize();
        const WindowPoint location = CurrentLocation();
        const std::lock_guard lock(settings().mutex);
        settings().size = size;
        settings().location = location;
    }

    // Refuses or allows what the engine asks about; a refused web address goes to the browser.
    bool Permits(const NavigationRequest& request) {
        bool allowed = false;
        Guarded([&] {
            const NavigationVerdict verdict = policy->Decide(request);
            allowed = verdict.allowed;
            if (verdict.openInBrowser) {
                settings().linkOpener(*verdict.openInBrowser);
            }
        });
        return allowed;
    }

    // Hands every queued text to the page in one evaluation, unless the outbox is empty. The next
    // batch starts once this evaluation has finished.
    void DeliverNextBatch() {
        if (webView != nullptr) {
            DeliverNextBatch(webView, owner.outbox_);
        }
    }

    // False when nothing was queued: the page has everything sent so far.
    static bool DeliverNextBatch(WebKitWebView* view, const std::shared_ptr<PageOutbox>& outbox) {
        const std::vector<std::string> batch = outbox->TakeBatch();
        if (batch.empty()) {
            return false;
        }
        const std::string script = DeliveryScript(batch);
        webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, &Native::OnBatchDelivered,
                                            ShareAsUserData(outbox));
        return true;
    }

    void ShowMessageBox(const std::string& title, const std::string& text) {
        GtkWidget* dialog = gtk_message_dialog_new(
            GTK_WINDOW(window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
        // Closing the main window destroys the dialog during the run; the extra reference keeps it
        // valid until it is let go here.
        g_object_ref(dialog);
        gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
        gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
        gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        g_object_unref(dialog);
    }

    void ShowNotification(const std::string& title, const std::string& body) const {
        if (!NotificationBusAvailable()) {
            return;
        }
        if (!notify_is_initted() &&
            !notify_init(settings().title.empty() ? "RODazuvavi" : settings().title.c_str())) {
            return;
        }
        GObjectPtr<NotifyNotification> notification{
            notify_notification_new(title.c_str(), body.c_str(), nullptr)};
        GError* error = nullptr;
        notify_notification_show(notification.get(), &error);
        // A notification that cannot be shown is not worth bothering the player with.
        GErrorPtr ignored{error};
    }

    void ShowFolderDialog(const std::string& title, const std::filesystem::path& startFolder,
                          FolderAnswer answer) {
        if (folderDialog) {
            answer.set_value(std::nullopt);
            return;
        }
        answeredFolderDialog.reset();
        GObjectPtr<GtkFileChooserNative> chooser{
            gtk_file_chooser_native_new(title.c_str(), GTK_WINDOW(window),
                                        GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Auswählen", "_Abbrechen")};
        GtkFileChooser* const fileChooser = GTK_FILE_CHOOSER(chooser.get());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser.get()), TRUE);
        gtk_file_chooser_set_local_only(fileChooser, TRUE);
        gtk_file_chooser_set_create_folders(fileChooser, TRUE);
        if (!startFolder.empty()) {
            gtk_file_chooser_set_current_folder(fileChooser, startFolder.c_str());
        }
        g_signal_connect(chooser.get(), "response", G_CALLBACK(&Native::OnFolderDialogResponse), this);
        folderDialog.emplace(FolderDialog{std::move(chooser), std::move(answer)});
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(folderDialog->chooser.get()));
    }

    // Ends the folder dialog on show, if any, with the answer.
    void EndFolderDialog(std::optional<std::filesystem::path> chosen, bool destroy) {
        if (!folderDialog) {
            return;
        }
        FolderDialog ending = std::move(*folderDialog);
        folderDialog.reset();
        g_signal_handlers_disconnect_by_data(ending.chooser.get(), this);
        if (destroy) {
            gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(ending.chooser.get()));
        }
        answeredFolderDialog = std::move(ending.chooser);
        ending.answer.set_value(std::move(chosen));
    }

    // What the window manager's close button does: asks the closing handler, then closes. An open
    // folder dialog is ended first without an answer: while its grab lasts, GTK drops the window's
    // close request.
    void CloseAsTheWindowManagerDoes() {
        EndFolderDialog(std::nullopt, true);
        if (window != nullptr) {
            gtk_window_close(GTK_WINDOW(window));
        }
    }

    void Release() {
        EndFolderDialog(std::nullopt, true);
        answeredFolderDialog.reset();
        if (contentManager) {
            g_signal_handlers_disconnect_by_data(contentManager.get(), this);
        }
        contentManager.reset();
        context.reset();
        if (loop != nullptr) {
            g_main_loop_unref(loop);
            loop = nullptr;
        }
    }

    // --- Calls from the window system ---
    // Each one runs its work through Guarded: nothing may be thrown back into the window system.

    static gboolean OnDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        bool keepOpen = false;
        self.Guarded([&] {
            if (self.settings().closing) {
                keepOpen = self.settings().closing(self.owner);
            }
            if (!keepOpen && self.window != nullptr) {
                self.RememberGeometry();
            }
        });
        return keepOpen ? TRUE : FALSE;
    }

    static void OnDestroy(GtkWidget*, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        // A dialog left open has no window to be modal to any more; its caller hears that nothing
        // was chosen.
        self.EndFolderDialog(std::nullopt, true);
        self.owner.outbox_->Close();
        self.window = nullptr;
        self.webView = nullptr;
        if (self.loop != nullptr) {
            g_main_loop_quit(self.loop);
        }
    }

    static gboolean OnMapped(GtkWidget*, GdkEvent*, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        if (self.createdRaised) {
            return FALSE;
        }
        self.createdRaised = true;
        MarkStartup("window-mapped");
        self.Guarded([&] {
            self.lastLocation = self.ReportedLocation();
            self.RememberGeometry();
            if (self.settings().created) {
                self.settings().created(self.owner);
            }
        });
        return FALSE;
    }

    static gboolean OnConfigure(GtkWidget*, GdkEventConfigure*, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        if (self.window == nullptr) {
            return FALSE;
        }
        self.Guarded([&] {
            const WindowPoint location = self.ReportedLocation();
            self.requestedLocation.Reported(location);
            self.RememberGeometry();
            if (self.createdRaised && self.lastLocation != location) {
                self.lastLocation = location;
                if (self.settings().locationChanged) {
                    self.settings().locationChanged(self.owner, location);
                }
            }
        });
        return FALSE;
    }

    static void OnScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (self.webView == nullptr || !jsc_value_is_string(value)) {
            return;
        }
        MarkStartup("page-message");
        self.Guarded([&] {
            const GBytesPtr bytes{jsc_value_to_string_as_bytes(value)};
            gsize length = 0;
            const auto* content = static_cast<const char*>(g_bytes_get_data(bytes.get(), &length));
            const std::string_view posted(content != nullptr ? content : "", length);
            const char* shown = webkit_web_view_get_uri(self.webView);
            const auto message = self.policy->AcceptMessage(shown != nullptr ? shown : "", posted);
            if (message && self.settings().messageReceived) {
                self.settings().messageReceived(self.owner, *message);
            }
        });
    }

    static void OnFolderDialogResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        std::optional<std::filesystem::path> chosen;
        if (response == GTK_RESPONSE_ACCEPT) {
            const GCharPtr folder{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))};
            if (folder) {
                chosen = std::filesystem::path(folder.get());
            }
        }
        self.EndFolderDialog(std::move(chosen), false);
    }

    static void OnBatchDelivered(GObject* source, GAsyncResult* result, gpointer data) {
        const auto outbox = ReclaimUserData<PageOutbox>(data);
        WebKitWebView* const view = WEBKIT_WEB_VIEW(source);
        GError* error = nullptr;
        GObjectPtr<JSCValue> value{webkit_web_view_evaluate_javascript_finish(view, result, &error)};
        const GErrorPtr failure{error};
        // A page without the bridge (while it loads) loses the batch. The outcome for a window that
        // has closed is of no interest any more.
        if (failure && (*outbox)->IsOpen()) {
            std::cerr << "Nachrichten an die Seite nicht zugestellt: " << failure->message << '\n';
        }
        DeliverNextBatchLater(view, *outbox);
    }

    // Every evaluation costs the web process and this one a fixed amount, whatever the batch holds, and
    // the page shows new state only a few times a second anyway. So the next batch goes a moment after
    // the last one arrived, and what a busy run sends meanwhile goes with it: a run of thousands of
    // messages a second costs a few dozen evaluations a second instead of hundreds. A text sent while
    // nothing is on its way still goes at once.
    static constexpr guint kPauseBetweenBatchesMilliseconds = 40;

    struct PendingDelivery {
        GWeakRef view;
        std::shared_ptr<PageOutbox> outbox;
        PendingDelivery(WebKitWebView* webView, std::shared_ptr<PageOutbox> queued)
            : outbox(std::move(queued)) {
            g_weak_ref_init(&view, webView);
        }
        ~PendingDelivery() { g_weak_ref_clear(&view); }
        PendingDelivery(const PendingDelivery&) = delete;
        PendingDelivery& operator=(const PendingDelivery&) = delete;
    };

    static void DeliverNextBatchLater(WebKitWebView* view, std::shared_ptr<PageOutbox> outbox) {
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, kPauseBetweenBatchesMilliseconds, &Native::OnPauseBetweenBatchesOver,
            std::make_unique<PendingDelivery>(view, std::move(outbox)).release(),
            [](gpointer data) { std::unique_ptr<PendingDelivery>(static_cast<PendingDelivery*>(data)); });
    }

    // A view that is gone has taken the queued texts with it.
    static gboolean OnPauseBetweenBatchesOver(gpointer data) {
        auto& pending = *static_cast<PendingDelivery*>(data);
        const GObjectPtr<WebKitWebView> view{WEBKIT_WEB_VIEW(g_weak_ref_get(&pending.view))};
        if (view && !DeliverNextBatch(view.get(), pending.outbox)) {
            MarkStartup("page-outbox-drained");
        }
        return G_SOURCE_REMOVE;
    }

    static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        std::optional<SchemeResponse> response;
        self.Guarded([&] {
            const std::string scheme = webkit_uri_scheme_request_get_scheme(request);
            const auto& schemes = self.settings().schemes;
            const auto registered = std::find_if(schemes.begin(), schemes.end(), [&](const auto& entry) {
                return g_ascii_strcasecmp(entry.first.c_str(), scheme.c_str()) == 0;
            });
            if (registered != schemes.end()) {
                response = registered->second(self.owner, scheme, webkit_uri_scheme_request_get_uri(request));
            }
        });
        if (!response) {
            GErrorPtr error{g_error_new(G_IO_ERROR, G_IO_ERROR_FAILED, "Keine Antwort für %s",
                                        webkit_uri_scheme_request_get_uri(request))};
            webkit_uri_scheme_request_finish_error(request, error.get());
            return;
        }
        const GBytesPtr body{g_bytes_new(response->body.data(), response->body.size())};
        GObjectPtr<GInputStream> stream{g_memory_input_stream_new_from_bytes(body.get())};
        GObjectPtr<WebKitURISchemeResponse> answer{
            webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size()))};
        webkit_uri_scheme_response_set_content_type(answer.get(), response->contentType.c_str());
        // The page's origin is a file, which counts as opaque; without this header it could load the
        // scheme's scripts but not fetch from it.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
        webkit_uri_scheme_response_set_http_headers(answer.get(), headers);
        webkit_uri_scheme_request_finish_with_response(request, answer.get());
    }

    static gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            return FALSE;
        }
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const NavigationRequest request{.kind = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
                                                    ? NavigationKind::Frame
                                                    : NavigationKind::NewWindow,
                                        .uri = uri != nullptr ? uri : "",
                                        .redirect = webkit_navigation_action_is_redirect(action) != FALSE};
        if (self.Permits(request)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    static GtkWidget* OnCreateWebView(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        auto& self = *static_cast<Native*>(data);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        self.Permits(
            {.kind = NavigationKind::NewWindow, .uri = uri != nullptr ? uri : "", .redirect = false});
        return nullptr;
    }

    static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) {
        return TRUE;
    }

    // Shows nothing instead of the engine's error page: a page that cannot be loaded leaves the window empty.
    static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }
};

GtkPhotinoWindow::GtkPhotinoWindow()
    : settings_(std::make_unique<Settings>()), native_(std::make_unique<Native>(*this)),
      tasks_(std::make_shared<WindowTaskQueue>()), outbox_(std::make_shared<PageOutbox>()) {}

GtkPhotinoWindow::~GtkPhotinoWindow() = default;

PhotinoWindow& GtkPhotinoWindow::SetTitle(const std::string& title) {
    settings_->title = title;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::SetIconFile(const std::string& path) {
    settings_->iconFile = path;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::SetUseOsDefaultSize(bool useDefault) {
    settings_->useOsDefaultSize = useDefault;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::SetUseOsDefaultLocation(bool useDefault) {
    settings_->useOsDefaultLocation = useDefault;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::Center() {
    settings_->center = true;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::SetChromeless(bool chromeless) {
    settings_->chromeless = chromeless;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::SetResizable(bool resizable) {
    settings_->resizable = resizable;
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::RegisterCustomSchemeHandler(const std::string& scheme,
                                                             CustomSchemeHandler handler) {
    if (settings_->started) {
        throw std::logic_error("custom schemes must be registered before the window is created");
    }
    auto& schemes = settings_->schemes;
    const auto existing = std::find_if(schemes.begin(), schemes.end(), [&](const auto& entry) {
        return g_ascii_strcasecmp(entry.first.c_str(), scheme.c_str()) == 0;
    });
    if (existing != schemes.end()) {
        existing->second = std::move(handler);
        return *this;
    }
    if (schemes.size() >= maxCustomSchemes) {
        throw std::length_error("at most 16 custom schemes can be registered");
    }
    schemes.emplace_back(scheme, std::move(handler));
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::RegisterWebMessageReceivedHandler(WebMessageHandler handler) {
    settings_->messageReceived = std::move(handler);
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::RegisterWindowCreatedHandler(WindowCreatedHandler handler) {
    settings_->created = std::move(handler);
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::RegisterWindowLocationChangedHandler(WindowLocationHandler handler) {
    settings_->locationChanged = std::move(handler);
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::RegisterWindowClosingHandler(WindowClosingHandler handler) {
    settings_->closing = std::move(handler);
    return *this;
}

PhotinoWindow& GtkPhotinoWindow::Load(const std::string& htmlFilePath) {
    settings_->pageFile = std::filesystem::absolute(htmlFilePath).lexically_normal();
    return *this;
}

GtkPhotinoWindow& GtkPhotinoWindow::SetUnhandledFailureHandler(FailureHandler handler) {
    settings_->failureHandler = std::move(handler);
    return *this;
}

GtkPhotinoWindow& GtkPhotinoWindow::SetExternalLinkOpener(ExternalLinkOpener opener) {
    settings_->linkOpener = std::move(opener);
    return *this;
}

namespace {
void OpenDisplay() {
    // The launcher places its own window (centred, moved by the page), which Wayland does not let a
    // client do; an X display, also one offered by a Wayland desktop, is preferred.
    gdk_set_allowed_backends("x11,*");
    if (gtk_init_check(nullptr, nullptr)) {
        return;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        throw std::runtime_error("Kein Bildschirm verfügbar (DISPLAY ist nicht gesetzt)");
    }
    throw std::runtime_error(std::string("Kein Bildschirm verfügbar (Verbindung zu DISPLAY=") + display +
                             " nicht möglich)");
}
} // namespace

void GtkPhotinoWindow::WaitForClose() {
    if (settings_->started.exchange(true)) {
        throw std::logic_error("the window has already been opened");
    }
    OpenDisplay();
    settings_->windowThread = std::this_thread::get_id();

    native_->Create();
    tasks_->Accept();
    outbox_->Open();
    {
        const StopSignalWatch stopSignals([this] { native_->CloseAsTheWindowManagerDoes(); });
        g_main_loop_run(native_->loop);
    }

    outbox_->Close();
    tasks_->StopAndDrain();
    native_->Release();
}

bool GtkPhotinoWindow::OnWindowThread() const {
    return settings_->windowThread.load() == std::this_thread::get_id();
}

template <class Result>
Result GtkPhotinoWindow::RunOnWindowThread(const std::function<Result()>& live,
                                           const std::function<Result()>& fallback) {
    const auto run = [&]() -> Result { return native_->window != nullptr ? live() : fallback(); };
    if (OnWindowThread()) {
        return run();
    }
    std::packaged_task<Result()> task(run);
    auto result = task.get_future();
    if (!tasks_->Post([&task] { task(); })) {
        return fallback();
    }
    return result.get();
}

PhotinoWindow& GtkPhotinoWindow::SetSize(WindowSize size) {
    RunOnWindowThread<void>(
        [&] {
            native_->ApplySize(size);
            const std::lock_guard lock(settings_->mutex);
            settings_->size = size;
        },
        [&] {
            const std::lock_guard lock(settings_->mutex);
            settings_->size = size;
        });
    return *this;
}

WindowSize GtkPhotinoWindow::Size() {
    return RunOnWindowThread<WindowSize>([&] { return native_->CurrentSize(); },
                                         [&] {
                                             const std::lock_guard lock(settings_->mutex);
                                             return settings_->size;
                                         });
}

WindowPoint GtkPhotinoWindow::Location() {
    return RunOnWindowThread<WindowPoint>([&] { return native_->CurrentLocation(); },
                                          [&] {
                                              const std::lock_guard lock(settings_->mutex);
                                              return settings_->location;
                                          });
}

void GtkPhotinoWindow::SetLocation(WindowPoint location) {
    ChangeLocation([location](WindowPoint) { return location; });
}

void GtkPhotinoWindow::ChangeLocation(const std::function<WindowPoint(WindowPoint current)>& change) {
    RunOnWindowThread<void>([&] { native_->MoveTo(change(native_->CurrentLocation())); },
                            [&] {
                                const std::lock_guard lock(settings_->mutex);
                                settings_->location = change(settings_->location);
                            });
}

int GtkPhotinoWindow::ScreenDpi() {
    return RunOnWindowThread<int>(
        [&] {
            const int dpi = native_->CurrentScreenDpi();
            const std::lock_guard lock(settings_->mutex);
            settings_->screenDpi = dpi;
            return dpi;
        },
        [&] {
            const std::lock_guard lock(settings_->mutex);
            return settings_->screenDpi;
        });
}

void GtkPhotinoWindow::SetTopmost(bool topmost) {
    RunOnWindowThread<void>(
        [&] {
            gtk_window_set_keep_above(GTK_WINDOW(native_->window), topmost ? TRUE : FALSE);
            const std::lock_guard lock(settings_->mutex);
            settings_->topmost = topmost;
        },
        [&] {
            const std::lock_guard lock(settings_->mutex);
            settings_->topmost = topmost;
        });
}

void GtkPhotinoWindow::Close() {
    RunOnWindowThread<void>([&] { native_->CloseAsTheWindowManagerDoes(); }, [] {});
}

void GtkPhotinoWindow::ShowMessage(const std::string& title, const std::string& text, int /*buttons*/,
                                   int /*icon*/) {
    RunOnWindowThread<void>([&] { native_->ShowMessageBox(title, text); },
                            [&] { std::cerr << title << ": " << text << '\n'; });
}

void GtkPhotinoWindow::SendNotification(const std::string& title, const std::string& body) {
    RunOnWindowThread<void>([&] { native_->ShowNotification(title, body); }, [] {});
}

std::future<void> GtkPhotinoWindow::SendWebMessageAsync(const std::string& text) {
    if (outbox_->Add(text) == PageOutbox::Added::StartsBatch) {
        if (OnWindowThread()) {
            native_->DeliverNextBatch();
        } else {
            // Fails only once the window is closing, which drops the queued texts anyway.
            tasks_->Post([this] { native_->DeliverNextBatch(); });
        }
    }
    // Queued in order (or refused without a window): the send is complete.
    std::promise<void> queued;
    queued.set_value();
    return queued.get_future();
}

std::future<std::optional<std::filesystem::path>>
GtkPhotinoWindow::ChooseFolder(const std::string& title, const std::filesystem::path& startFolder) {
    Native::FolderAnswer answer;
    auto chosen = answer.get_future();
    RunOnWindowThread<void>([&] { native_->ShowFolderDialog(title, startFolder, std::move(answer)); },
                            [&] { answer.set_value(std::nullopt); });
    return chosen;
}

} // namespace launcher::ui
