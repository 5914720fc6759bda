#include "src/platform/session_instance.hpp"

#include <gio/gio.h>

#include <utility>

namespace orvek::platform {

namespace {

constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kBusInterface = "org.freedesktop.DBus";
constexpr const char* kApplicationInterface = "org.freedesktop.Application";

// RequestName's flag and answers (the D-Bus specification's values).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Tries of one start: an owner on its way out makes the next try claim the name.
constexpr int kTries = 3;

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "  </interface>"
    "</node>";

// The error's text; the error is freed and cleared for the next call.
std::string take_message(GError** error) {
  std::string text = *error != nullptr ? (*error)->message : "unknown error";
  g_clear_error(error);
  return text;
}

// Errors of an owner that has left the bus, stopped answering on its way out, or no longer has the object.
bool owner_went_away(const GError* error) {
  if (error == nullptr || error->domain != G_DBUS_ERROR) return false;
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_UNKNOWN_OBJECT:
    case G_DBUS_ERROR_UNKNOWN_INTERFACE:
    case G_DBUS_ERROR_UNKNOWN_METHOD:
      return true;
    default:
      return false;
  }
}

GDBusConnection* connect_bus(const std::string& address, GError** error) {
  if (address.empty()) return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
}

}  // namespace

std::string object_path_of(std::string_view bus_name) {
  std::string path = "/";
  for (char c : bus_name) path += c == '.' ? '/' : c;
  return path;
}

struct SessionInstance::Impl {
  GDBusConnection* connection = nullptr;
  std::string name;
  guint registration = 0;
  bool owned = false;
  std::function<void()> on_activate;
  bool activate_pending = false;

  ~Impl() {
    unexport();
    if (connection != nullptr) g_object_unref(connection);
  }

  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Activate") != 0) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                            method);
      return;
    }
    // Answered once the window is asked for, so the start that asked may end.
    if (self->on_activate) {
      self->on_activate();
    } else {
      self->activate_pending = true;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  // Exports the answering object; the error's text when it cannot.
  std::string export_object() {
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) return take_message(&error);
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
    registration = g_dbus_connection_register_object(connection, object_path_of(name).c_str(), node->interfaces[0],
                                                     &vtable, this, nullptr, &error);
    g_dbus_node_info_unref(node);
    return registration == 0 ? take_message(&error) : std::string();
  }

  void unexport() {
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    registration = 0;
  }
};

SessionInstance::SessionInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionInstance::~SessionInstance() { release(); }

void SessionInstance::set_activate_handler(std::function<void()> handler) {
  impl_->on_activate = std::move(handler);
  if (impl_->on_activate && impl_->activate_pending) {
    impl_->activate_pending = false;
    impl_->on_activate();
  }
}

void SessionInstance::release() {
  if (impl_->owned) {
    GVariant* reply = g_dbus_connection_call_sync(impl_->connection, kBusName, kBusPath, kBusInterface, "ReleaseName",
                                                  g_variant_new("(s)", impl_->name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    impl_->owned = false;
  }
  impl_->unexport();
  impl_->on_activate = nullptr;
}

InstanceClaim claim_instance(std::string_view bus_name, const ClaimOptions& options) {
  InstanceClaim claim;
  auto impl = std::make_unique<SessionInstance::Impl>();
  impl->name = std::string(bus_name);
  GError* error = nullptr;
  impl->connection = connect_bus(options.bus_address, &error);
  if (impl->connection == nullptr) {
    claim.detail = "no session bus: " + take_message(&error);
    return claim;
  }
  // The object answers before the name is taken, so no ask that follows the name can miss it.
  if (auto failed = impl->export_object(); !failed.empty()) {
    claim.detail = "cannot answer on the session bus: " + failed;
    return claim;
  }
  const std::string path = object_path_of(bus_name);
  const int wait_ms = static_cast<int>(options.answer_wait.count());
  std::string last_error;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    GVariant* reply = g_dbus_connection_call_sync(impl->connection, kBusName, kBusPath, kBusInterface, "RequestName",
                                                  g_variant_new("(su)", impl->name.c_str(), kDoNotQueue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply == nullptr) {
      claim.detail = "cannot own " + impl->name + ": " + take_message(&error);
      return claim;
    }
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
      impl->owned = true;
      claim.outcome = InstanceClaim::Outcome::Owner;
      claim.instance.reset(new SessionInstance(std::move(impl)));
      return claim;
    }
    // Taken: the owner is asked to show itself.
    GVariant* platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    reply = g_dbus_connection_call_sync(impl->connection, impl->name.c_str(), path.c_str(), kApplicationInterface,
                                        "Activate", g_variant_new("(@a{sv})", platform_data), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, wait_ms, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      return claim;
    }
    const bool retry = owner_went_away(error);
    last_error = take_message(&error);
    if (!retry) break;
  }
  claim.outcome = InstanceClaim::Outcome::Failed;
  claim.detail = impl->name + " is running but did not answer: " + last_error;
  return claim;
}

}  // namespace orvek::platform
