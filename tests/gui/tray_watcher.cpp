// tray_watcher: a minimal tray host on the session bus of DBUS_SESSION_BUS_ADDRESS. It owns
// org.kde.StatusNotifierWatcher, takes item registrations at /StatusNotifierWatcher and says that a host is
// registered. Prints "ready" once it owns the name and "item <sender> <path>" for every item that registers; ends
// (giving the name up with its connection) when its standard input closes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Plays the watcher side of the tray protocol for one GLib main loop: the XML below tells GDBus
// which calls and property reads to pass to on_call and on_get, and both work on the shared item
// list. The callbacks run on the loop's own thread, so the list needs no lock. main puts the
// object on the bus before it asks for the name, then runs the loop until standard input ends or
// the name is lost.
constexpr const char* kXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// Sender and path run together, in order of arrival; a repeated registration adds a second entry.
std::vector<std::string> items;

// GDBus checks the arguments against kXml first, so params holds exactly one string here. A host
// registration changes nothing and gets the empty reply at the end.
void on_call(GDBusConnection* c, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* path = nullptr;
    // "&s" borrows the string from params, so it is not freed and must not be kept past the call.
    g_variant_get(params, "(&s)", &path);
    // Sender ":1.42" with "/Item" gives ":1.42/Item"; an argument that is not a path, such as a
    // bus name, leaves ":1.42".
    const std::string item = std::string(sender) + (path[0] == '/' ? path : "");
    items.push_back(item);
    std::printf("item %s %s\n", sender, path);
    std::fflush(stdout);
    g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
  }
  // Both methods declare no results, so a null value (an empty tuple) is the right reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // What remains is RegisteredStatusNotifierItems. The explicit "as" type lets an empty list be
  // built, where no element could give the type.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& i : items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "tray_watcher: %s\n", error->message);
    return 2;
  }
  // A connection from g_bus_get_sync ends the process when it closes, unless told otherwise; the
  // close after the loop must return so that main can finish.
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // There is no setter because every property in kXml is read-only.
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  if (g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                        &error) == 0) {
    std::fprintf(stderr, "tray_watcher: %s\n", error->message);
    return 2;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name that already has an owner leads straight to the second callback
  // instead of a wait for that owner to leave.
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "tray_watcher: the name is taken\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  // Input is read and thrown away; end of file or a read error stops the loop. G_IO_HUP is watched
  // because a closed pipe may report that without G_IO_IN.
  g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer l) -> gboolean {
        char buf[256];
        if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  // Leaving the bus gives the name up: the tray host is gone for every item at once.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  g_object_unref(bus);
  return 0;
}
