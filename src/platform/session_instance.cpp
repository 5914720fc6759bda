#include "src/platform/session_instance.hpp"

#include <gio/gio.h>

#include <charconv>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "livecore/guard.hpp"
#include "livecore/thread_name.hpp"
#include "src/encoding/text.hpp"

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
// Ending owners one start waits for in turn (each one that leaves may be followed by another start's, ending too).
constexpr int kEndingWaits = 3;
// How often a start that waits for an ending owner looks whether it has left the bus.
constexpr auto kLeavePoll = std::chrono::milliseconds(50);

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.freedesktop.Application'>"
    "    <method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
    "  </interface>"
    "</node>";

// The error's text, quoted as outside text on one line (it may be the bus's or the name owner's, and it may be
// printed on the terminal); the error is freed and cleared for the next call.
std::string take_message(GError** error) {
  std::string text = *error != nullptr ? encoding::text::quote_line((*error)->message) : "unknown error";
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
  GMainContext* main_context = nullptr;    // where the application shows itself
  GMainContext* answer_context = nullptr;  // the instance's own thread's, where asks are answered
  GMainLoop* answer_loop = nullptr;
  std::thread answer_thread;

  std::mutex mu;
  std::function<void()> on_activate;
  bool activate_pending = false;
  std::function<std::optional<std::chrono::milliseconds>()> ending_probe;
  bool answering = true;  // false once released

  ~Impl() {
    unexport();
    stop_answering_thread();
    if (answer_loop != nullptr) g_main_loop_unref(answer_loop);
    if (answer_context != nullptr) g_main_context_unref(answer_context);
    if (main_context != nullptr) g_main_context_unref(main_context);
    if (connection != nullptr) g_object_unref(connection);
  }

  // How long the application may still take to end; none while it runs.
  std::optional<std::chrono::milliseconds> ending_left() {
    std::function<std::optional<std::chrono::milliseconds>()> probe;
    {
      std::lock_guard lock(mu);
      probe = ending_probe;
    }
    return probe ? probe() : std::nullopt;
  }

  void answer_ending(GDBusMethodInvocation* invocation, std::chrono::milliseconds left) const {
    const std::string text = "ending within " + std::to_string(left.count()) + " ms";
    g_dbus_method_invocation_return_dbus_error(invocation, ending_error_name(name).c_str(), text.c_str());
  }

  // A later start's ask, waiting for the main context.
  struct Ask {
    std::weak_ptr<Impl> impl;
    GDBusMethodInvocation* invocation;  // answered by `show`
  };

  // On the instance's thread: an ending application says so at once, whatever its main loop does; one that runs
  // shows itself on the main context and answers there, once the window is asked for, so the start that asked
  // may end.
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto self = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (g_strcmp0(method, "Activate") != 0 || !self) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                            self ? G_DBUS_ERROR_UNKNOWN_METHOD : G_DBUS_ERROR_UNKNOWN_OBJECT,
                                            "no method %s", method);
      return;
    }
    if (auto left = self->ending_left()) {
      self->answer_ending(invocation, *left);
      return;
    }
    g_main_context_invoke_full(self->main_context, G_PRIORITY_DEFAULT, &Impl::show_guarded, new Ask{self, invocation},
                               [](gpointer p) { delete static_cast<Ask*>(p); });
  }

  static gboolean show(gpointer data) {
    auto* ask = static_cast<Ask*>(data);
    auto self = ask->impl.lock();
    // The application may have begun to end, or have let the name go, while the ask waited for the main context.
    if (auto left = self ? self->ending_left() : std::nullopt) {
      self->answer_ending(ask->invocation, *left);
      return G_SOURCE_REMOVE;
    }
    std::function<void()> handler;
    bool answering = false;
    if (self) {
      std::lock_guard lock(self->mu);
      answering = self->answering;
      if (answering) {
        handler = self->on_activate;
        if (!handler) self->activate_pending = true;
      }
    }
    if (!answering) {
      g_dbus_method_invocation_return_error(ask->invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT,
                                            "the application has let its name go");
      return G_SOURCE_REMOVE;
    }
    if (handler) handler();
    g_dbus_method_invocation_return_value(ask->invocation, nullptr);
    return G_SOURCE_REMOVE;
  }

  // The two above as GLib calls them: one that throws before it has answered (each answers last) is logged and
  // answers the ask with the error.
  static void on_method_call_guarded(GDBusConnection* connection, const gchar* sender, const gchar* path,
                                     const gchar* interface, const gchar* method, GVariant* parameters,
                                     GDBusMethodInvocation* invocation, gpointer data) {
    if (auto error = livecore::run_guarded("instance ask", [&] {
          on_method_call(connection, sender, path, interface, method, parameters, invocation, data);
        })) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "%s", error->c_str());
    }
  }

  static gboolean show_guarded(gpointer data) {
    if (auto error = livecore::run_guarded("instance ask", [&] { show(data); })) {
      g_dbus_method_invocation_return_error(static_cast<Ask*>(data)->invocation, G_DBUS_ERROR, G_DBUS_ERROR_FAILED,
                                            "%s", error->c_str());
    }
    return G_SOURCE_REMOVE;
  }

  // Exports the answering object on a thread of its own; the error's text when it cannot.
  std::string start_answering(const std::shared_ptr<Impl>& self) {
    main_context = g_main_context_ref_thread_default();
    answer_context = g_main_context_new();
    answer_loop = g_main_loop_new(answer_context, FALSE);
    GError* error = nullptr;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (node == nullptr) return take_message(&error);
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call_guarded, nullptr, nullptr, {}};
    // The object's calls come on the context that is the thread's own while it is registered.
    g_main_context_push_thread_default(answer_context);
    registration = g_dbus_connection_register_object(
        connection, object_path_of(name).c_str(), node->interfaces[0], &vtable, new std::weak_ptr<Impl>(self),
        [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); }, &error);
    g_main_context_pop_thread_default(answer_context);
    g_dbus_node_info_unref(node);
    if (registration == 0) return take_message(&error);
    answer_thread = livecore::spawn_named("orvek-instance", [context = answer_context, loop = answer_loop] {
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    return {};
  }

  void unexport() {
    if (registration != 0) g_dbus_connection_unregister_object(connection, registration);
    registration = 0;
  }

  // The quit goes through the answering context, so that it is not lost when the thread has not yet begun to run
  // its loop (a loop that begins to run forgets a quit that came before).
  void stop_answering_thread() {
    if (!answer_thread.joinable()) return;
    g_main_context_invoke(
        answer_context,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        answer_loop);
    answer_thread.join();
  }
};

std::string ending_error_name(std::string_view bus_name) { return std::string(bus_name) + ".Error.Ending"; }

SessionInstance::SessionInstance(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

SessionInstance::~SessionInstance() { release(); }

void SessionInstance::set_activate_handler(std::function<void()> handler) {
  bool pending = false;
  {
    std::lock_guard lock(impl_->mu);
    impl_->on_activate = handler;
    pending = handler && std::exchange(impl_->activate_pending, false);
  }
  if (pending) handler();
}

void SessionInstance::set_ending_probe(std::function<std::optional<std::chrono::milliseconds>()> probe) {
  std::lock_guard lock(impl_->mu);
  impl_->ending_probe = std::move(probe);
}

void SessionInstance::release() {
  if (impl_->owned) {
    GVariant* reply = g_dbus_connection_call_sync(impl_->connection, kBusName, kBusPath, kBusInterface, "ReleaseName",
                                                  g_variant_new("(s)", impl_->name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    impl_->owned = false;
  }
  {
    std::lock_guard lock(impl_->mu);
    impl_->answering = false;
    impl_->on_activate = nullptr;
    impl_->ending_probe = nullptr;
  }
  impl_->unexport();
  impl_->stop_answering_thread();
}

namespace {

// The unique name of the connection that owns `name`; empty when none does (or the bus cannot tell).
std::string name_owner(GDBusConnection* connection, const std::string& name) {
  GVariant* reply =
      g_dbus_connection_call_sync(connection, kBusName, kBusPath, kBusInterface, "GetNameOwner",
                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
                                  -1, nullptr, nullptr);
  if (reply == nullptr) return {};
  const gchar* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  std::string out = owner != nullptr ? owner : "";
  g_variant_unref(reply);
  return out;
}

// The time an ending owner said it may still take, when `error` is its answer: "ending within <ms> ms" with a time
// up to `kEndingAtMost`, else `kEndingAtMost` (the owner is ending, whatever else it said).
std::optional<std::chrono::milliseconds> ending_answer(GError* error, std::string_view bus_name) {
  gchar* remote = g_dbus_error_get_remote_error(error);
  const bool ending = remote != nullptr && ending_error_name(bus_name) == remote;
  g_free(remote);
  if (!ending) return std::nullopt;
  g_dbus_error_strip_remote_error(error);
  constexpr std::string_view kBefore = "ending within ";
  constexpr std::string_view kAfter = " ms";
  std::string_view said = error->message;
  if (!said.starts_with(kBefore)) return kEndingAtMost;
  said.remove_prefix(kBefore.size());
  std::uint64_t ms = 0;
  const auto [end, failed] = std::from_chars(said.data(), said.data() + said.size(), ms);
  if (failed != std::errc() || std::string_view(end, said.data() + said.size()) != kAfter ||
      ms > static_cast<std::uint64_t>(kEndingAtMost.count())) {
    return kEndingAtMost;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

// Waits until the connection `owner` no longer owns `name`, until `until` on `clock` at the latest; false when it
// still does then.
bool wait_for_owner_to_leave(GDBusConnection* connection, const std::string& name, const std::string& owner,
                             const livecore::Clock& clock, livecore::Clock::time_point until) {
  while (!owner.empty() && name_owner(connection, name) == owner) {
    if (clock.now() >= until) return false;
    std::this_thread::sleep_for(kLeavePoll);
  }
  return true;
}

}  // namespace

InstanceClaim claim_instance(std::string_view bus_name, const ClaimOptions& options) {
  InstanceClaim claim;
  auto impl = std::make_shared<SessionInstance::Impl>();
  impl->name = std::string(bus_name);
  GError* error = nullptr;
  impl->connection = connect_bus(options.bus_address, &error);
  if (impl->connection == nullptr) {
    claim.detail = "no session bus: " + take_message(&error);
    return claim;
  }
  // The object answers before the name is taken, so no ask that follows the name can miss it.
  if (auto failed = impl->start_answering(impl); !failed.empty()) {
    claim.detail = "cannot answer on the session bus: " + failed;
    return claim;
  }
  const std::string path = object_path_of(bus_name);
  const livecore::Clock& clock = options.clock ? *options.clock : *livecore::system_clock();
  const int wait_ms = static_cast<int>(options.answer_wait.count());
  std::string last_error;
  int tries = 0;
  int ending_waits = 0;
  while (tries < kTries) {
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
    const std::string owner = name_owner(impl->connection, impl->name);
    GVariant* platform_data = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    reply = g_dbus_connection_call_sync(impl->connection, impl->name.c_str(), path.c_str(), kApplicationInterface,
                                        "Activate", g_variant_new("(@a{sv})", platform_data), nullptr,
                                        G_DBUS_CALL_FLAGS_NO_AUTO_START, wait_ms, nullptr, &error);
    if (reply != nullptr) {
      g_variant_unref(reply);
      claim.outcome = InstanceClaim::Outcome::HandedOver;
      return claim;
    }
    // An owner that is ending: this start waits for it to leave the bus and then takes the name.
    if (auto left = ending_answer(error, impl->name); left && ending_waits < kEndingWaits) {
      g_clear_error(&error);
      ++ending_waits;
      const auto bound = *left + options.ending_margin;
      // The wait is counted from before the caller is told of it.
      const auto from = clock.now();
      if (options.on_ending_wait) options.on_ending_wait(bound);
      const bool left_bus = wait_for_owner_to_leave(impl->connection, impl->name, owner, clock, from + bound);
      claim.waited += std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - from);
      if (!left_bus) {
        claim.outcome = InstanceClaim::Outcome::Failed;
        claim.detail = impl->name + " is ending but still running after " +
                       std::to_string(claim.waited.count() / 1000) + " s";
        return claim;
      }
      continue;
    }
    ++tries;
    const bool retry = owner_went_away(error);
    last_error = take_message(&error);
    if (!retry) break;
  }
  claim.outcome = InstanceClaim::Outcome::Failed;
  claim.detail = impl->name + " is running but did not answer: " + last_error;
  return claim;
}

}  // namespace orvek::platform
