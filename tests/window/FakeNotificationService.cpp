/*
 * Serves the desktop notification interface on a given D-Bus address from a private main loop on a
 * thread of its own, so it can answer calls while the sending thread blocks. The constructor
 * starts that thread. The thread connects, registers the object and asks for the well-known name.
 * The constructor then waits in the events inbox until the name is owned or lost, and throws
 * unless it was owned. Each Notify call appends "summary|body" to the shown inbox, and the
 * destructor quits the loop on its own context and joins the thread.
 */
#include "FakeNotificationService.h"

#include <array>
#include <gio/gio.h>
#include <stdexcept>
#include <thread>

namespace launcher::testkit {

namespace {

// Introspection data for the one registered interface; in Notify the summary and body are the
// fourth and fifth in-arguments, child indexes 3 and 4, which OnMethodCall reads.
constexpr const char* notificationsInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

} // namespace

// Runs on a thread of its own with its own main context, so that it answers while the window thread
// waits for it.
struct FakeNotificationService::State {
    Inbox shown;
    Inbox events;
    // A context of its own rather than the global default, so this loop dispatches independently
    // of the GTK loop running in the same test process.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    ~State() {
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    // Called on the service thread for each method of the registered object. Notify answers with
    // the fixed id 1; CloseNotification and any other method get an empty reply.
    static void OnMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto& self = *static_cast<State*>(data);
        const std::string name = method;
        if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // "&s" borrows the strings from parameters without copying, so they are turned into a
            // std::string at once, while parameters is still alive.
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            self.shown.Add(std::string(summary) + "|" + body);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1U));
        } else if (name == "GetCapabilities") {
            // The ^as conversion reads up to a null entry, hence the trailing nullptr; only "body"
            // is advertised.
            const std::array<const gchar*, 2> capabilities{"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities.data()));
        } else if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "fake", "test", "1.0", "1.2"));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    void Run(const std::string& address) {
        // Making the private context the thread default before connecting ties the connection's
        // dispatch and the name callbacks to this loop; it is popped at the end on the same
        // thread.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(notificationsInterface, nullptr);
        // If the connection or the XML fails, "lost" is reported at once so the waiting
        // constructor does not hang.
        if (connection != nullptr && node != nullptr) {
            static const GDBusInterfaceVTable vtable{&State::OnMethodCall, nullptr, nullptr, {}};
            g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                              node->interfaces[0], &vtable, this, nullptr, nullptr);
            // Owning the name is asynchronous: the acquired or lost callback fires later on this
            // loop, and that event is what the constructor waits for.
            g_bus_own_name_on_connection(
                connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<State*>(data)->events.Add("owned");
                },
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<State*>(data)->events.Add("lost");
                },
                this, nullptr);
            // Blocks until the destructor, or the constructor after "lost", quits the loop.
            g_main_loop_run(loop);
        } else {
            events.Add("lost");
        }
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (connection != nullptr) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        g_clear_error(&error);
        g_main_context_pop_thread_default(context);
    }
};

FakeNotificationService::FakeNotificationService(const std::string& busAddress)
    : state_(std::make_unique<State>()) {
    // busAddress is captured by value because Run still reads it after the constructor's argument
    // may be gone.
    state_->thread = std::thread([this, busAddress] { state_->Run(busAddress); });
    const auto outcome =
        state_->events.WaitFor([](const std::string& event) { return event == "owned" || event == "lost"; });
    // After a "lost" from the callback the loop is running and must be quit before the join; after
    // an early failure Run returns by itself.
    if (outcome != "owned") {
        g_main_loop_quit(state_->loop);
        state_->thread.join();
        throw std::runtime_error("the fake notification service could not take its name");
    }
}

FakeNotificationService::~FakeNotificationService() {
    // Queues the quit onto the service's context so it runs on the service thread between
    // dispatches; joining afterwards keeps State alive until no callback can touch it.
    g_main_context_invoke(
        state_->context,
        [](gpointer data) {
            g_main_loop_quit(static_cast<GMainLoop*>(data));
            return G_SOURCE_REMOVE;
        },
        state_->loop);
    state_->thread.join();
}

const Inbox& FakeNotificationService::Shown() const {
    return state_->shown;
}

} // namespace launcher::testkit
