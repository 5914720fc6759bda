#include "src/shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "livecore/log.hpp"
#include "src/assets/asset_provider.hpp"
#include "src/encoding/text.hpp"
#include "src/json/strict_reader.hpp"
#include "src/platform/autostart.hpp"
#include "src/platform/gtk_window_layer.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/shell/app_config.hpp"
#include "src/shell/gtk_dialogs.hpp"
#include "src/shell/gtk_icon.hpp"
#include "src/shell/gtk_page_script.hpp"
#include "src/shell/gtk_tray.hpp"
#include "src/shell/page_files.hpp"
#include "src/shell/page_grant.hpp"
#include "src/shell/page_painting.hpp"
#include "src/shell/gtk_shortcuts.hpp"

namespace orvek::shell {

namespace {

constexpr std::string_view kLog = "orvek_desktop_lib::shell";

using json = nlohmann::json;

std::string envelope_ok(std::string_view value_json) {
  std::string s = "{\"ok\":true,\"value\":";
  s += value_json.empty() ? std::string_view("null") : value_json;
  s += '}';
  return s;
}

std::string envelope_error(std::string_view text) {
  return "{\"ok\":false,\"error\":" + json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace) +
         "}";
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Whether an address belongs to the application origin ("orvek://localhost" followed by nothing, "/", "?" or "#").
bool same_origin(std::string_view uri) {
  if (!starts_with(uri, kPageOrigin)) return false;
  const auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// Addresses a page may hand to the system browser.
bool opens_outside(std::string_view uri) {
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
}

std::optional<GdkWindowEdge> resize_edge(std::string_view dir) {
  static const std::map<std::string_view, GdkWindowEdge> edges = {
      {"East", GDK_WINDOW_EDGE_EAST},         {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST}, {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},       {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST}, {"West", GDK_WINDOW_EDGE_WEST},
  };
  auto it = edges.find(dir);
  if (it == edges.end()) return std::nullopt;
  return it->second;
}

std::vector<FileFilter> read_filters(const json& args) {
  std::vector<FileFilter> out;
  auto it = args.find("filters");
  if (it == args.end() || !it->is_array()) return out;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    FileFilter filter;
    if (auto n = f.find("name"); n != f.end() && n->is_string()) filter.name = n->get<std::string>();
    if (auto e = f.find("extensions"); e != f.end() && e->is_array()) {
      for (const auto& ext : *e) {
        if (ext.is_string()) filter.extensions.push_back(ext.get<std::string>());
      }
    }
    out.push_back(std::move(filter));
  }
  return out;
}

// One call as a page sent it: {"cmd": name, "args": object} (args absent or not an object: none).
struct PageMessage {
  std::string cmd;
  json args = json::object();
  std::string key{};  // the page script's secret; empty when the message has none
};

// Reads a page's message with the process's JSON reader, whose nesting limit keeps a hostile message from
// overflowing the stack of the main thread later on. Refusals: "invalid command message" and, for a message
// nested too deep, "invalid command message: JSON nested deeper than 64 levels".
livecore::Result<PageMessage> read_page_message(JSCValue* value) {
  constexpr std::string_view kInvalid = "invalid command message";
  if (!jsc_value_is_string(value)) return livecore::fail(std::string(kInvalid));
  char* text = jsc_value_to_string(value);
  auto parsed = orvek::json::parse(text != nullptr ? std::string_view(text) : std::string_view());
  g_free(text);
  if (!parsed) {
    if (parsed.error().has_kind(orvek::json::kTooDeep)) {
      return livecore::fail(std::string(kInvalid) + ": " + parsed.error().message);
    }
    return livecore::fail(std::string(kInvalid));
  }
  auto cmd = parsed->find("cmd");
  if (!parsed->is_object() || cmd == parsed->end() || !cmd->is_string()) return livecore::fail(std::string(kInvalid));
  PageMessage message{cmd->get<std::string>()};
  if (auto args = parsed->find("args"); args != parsed->end() && args->is_object()) message.args = std::move(*args);
  if (auto key = parsed->find("key"); key != parsed->end() && key->is_string()) message.key = key->get<std::string>();
  return message;
}

}  // namespace

struct GtkShell::Impl : std::enable_shared_from_this<Impl> {
  struct View {
    Impl* impl = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    gulong message_handler = 0;
    // The secret of the page script in the top frame, and the files the document now shown was given.
    std::string key = new_page_key();
    std::shared_ptr<PageGrants> grants = std::make_shared<PageGrants>();
    // The events the page now shown has listeners for, once it has told (until then it is handed every event).
    std::optional<std::set<std::string, std::less<>>> listening;
    bool dropping = false;
    std::optional<std::pair<int, int>> last_position;
    std::optional<std::pair<int, int>> last_size;
    // What the view was made from, to make it anew (none for a test driver's own windows).
    const WindowConfig* config = nullptr;
    std::string url;
  };

  // One pending answer to a page call. Answered and released on the main thread.
  struct PendingReply {
    WebKitScriptMessageReply* reply = nullptr;
    JSCContext* context = nullptr;
    std::weak_ptr<Impl> impl;

    void answer(const std::string& envelope) {
      JSCValue* value = jsc_value_new_string(context, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    }
    ~PendingReply() {
      auto* r = reply;
      auto* c = context;
      auto release = [r, c] {
        webkit_script_message_reply_unref(r);
        g_object_unref(c);
      };
      auto owner = impl.lock();
      if (owner && owner->on_main()) {
        release();
      } else if (owner) {
        owner->post(release);  // left unreleased when the loop has ended
      }
    }
  };

  class Broadcaster final : public platform::EventBroadcaster {
   public:
    explicit Broadcaster(std::weak_ptr<Impl> impl) : impl_(std::move(impl)) {}
    livecore::Result<void> emit(std::string_view event, std::string payload_json) override {
      auto impl = impl_.lock();
      if (!impl) return livecore::fail("the shell has ended");
      return impl->emit(std::string(event), std::move(payload_json), std::nullopt);
    }

   private:
    std::weak_ptr<Impl> impl_;
  };

  GtkShellOptions options;
  Shell* owner = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
  std::shared_ptr<platform::GtkWindowLayer> layer;
  std::shared_ptr<platform::EventBroadcaster> broadcaster;
  std::unique_ptr<assets::AssetProvider> assets;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<View>, std::less<>> views;
  CommandHandler command_handler;
  RunEventFn on_event;
  std::unique_ptr<GtkTray> tray;
  std::unique_ptr<X11Shortcuts> shortcuts;

  std::mutex mu;  // guards the task queue and its flags
  std::deque<std::function<void()>> tasks;
  bool wake_pending = false;
  bool closed = false;

  // Whether the machine has a GPU render node (read once, at start).
  bool render_node = false;
  // Windows whose page went with a crashed web process, until they are restored (main thread).
  std::set<std::string> crashed_pages;

  // Main thread only.
  bool exiting = false;
  int exit_code = 0;
  bool restart_requested = false;
  bool automation_view_given = false;
  int automation_windows = 0;

  [[nodiscard]] bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // ---- the main-loop queue ----

  static gboolean drain(gpointer data) {
    auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
    if (!impl) return G_SOURCE_REMOVE;
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(impl->mu);
      now.swap(impl->tasks);
      impl->wake_pending = false;
    }
    for (auto& t : now) t();
    return G_SOURCE_REMOVE;
  }

  // Queues a task for the main loop, in order. False once the shell has ended.
  bool post(std::function<void()> task) {
    bool wake = false;
    {
      std::lock_guard lock(mu);
      if (closed) return false;
      tasks.push_back(std::move(task));
      if (!wake_pending) wake = wake_pending = true;
    }
    if (wake) {
      g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, new std::weak_ptr<Impl>(weak_from_this()),
                      [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
    }
    return true;
  }

  View* find(std::string_view label) {
    auto it = views.find(label);
    return it == views.end() ? nullptr : it->second.get();
  }

  // ---- events ----

  void run_script(View& v, const std::string& script) {
    webkit_web_view_evaluate_javascript(v.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  livecore::Result<void> emit(std::string event, std::string payload, std::optional<std::string> target) {
    auto task = [self = shared_from_this(), event = std::move(event), payload = std::move(payload),
                 target = std::move(target)] {
      const std::string script = dispatch_script(event, payload);
      for (auto& [label, v] : self->views) {
        if (target && *target != label) continue;
        // A page without a listener for the event would drop it: it is not sent.
        if (v->listening && !v->listening->contains(event)) continue;
        self->run_script(*v, script);
      }
    };
    if (!post(std::move(task))) return livecore::fail("the shell has ended");
    return {};
  }

  // ---- the page scheme ----

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    livecore::Result<assets::AssetResponse> answer = livecore::fail("asset not found: " + std::string(path ? path : ""));
    if (uri != nullptr && same_origin(uri)) answer = assets::answer_request(*self->assets, path ? path : "/");
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // Setting headers replaces earlier ones: Content-Type goes in the same set as the policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the page bridge ----

  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) {
    auto* v = static_cast<View*>(data);
    v->impl->handle_message(*v, value, reply);
    return TRUE;
  }

  void handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = std::make_shared<PendingReply>();
    pending->reply = webkit_script_message_reply_ref(reply);
    pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    pending->impl = weak_from_this();
    auto weak = weak_from_this();
    auto handle = std::make_shared<Reply>([pending, weak](bool ok, std::string text) {
      auto impl = weak.lock();
      if (!impl) return;
      std::string envelope = ok ? envelope_ok(text) : envelope_error(text);
      if (impl->on_main()) {
        pending->answer(envelope);
      } else {
        impl->post([pending, envelope = std::move(envelope)] { pending->answer(envelope); });
      }
    });

    const char* uri = webkit_web_view_get_uri(v.view);
    if (uri == nullptr || !same_origin(uri)) {
      handle->reject("page origin not allowed");
      return;
    }
    auto message = read_page_message(value);
    if (!message) {
      handle->reject(message.error().message);
      return;
    }
    // The origin is the view's; only the script in its top frame knows the key, so a frame inside the page
    // (same-origin or not) is not answered.
    if (message->key != v.key) {
      handle->reject(std::string(kNotThePage));
      return;
    }
    const std::string& cmd = message->cmd;
    const json& args = message->args;

    if (is_shell_operation(cmd)) {
      if (!shell_operation_allowed(cmd)) {
        handle->reject(not_allowed_text(cmd));
        return;
      }
      shell_operation(v, cmd, args, handle);
      return;
    }
    if (!command_handler) {
      handle->reject("Command " + encoding::text::quote(cmd) + " not found");
      return;
    }
    command_handler(
        Invocation{cmd, args.dump(-1, ' ', false, json::error_handler_t::replace), v.label, handle, v.grants});
  }

  static void answer_result(const std::shared_ptr<Reply>& reply, const livecore::Result<void>& r) {
    if (r) {
      reply->resolve("null");
    } else {
      reply->reject(r.error().message);
    }
  }

  void shell_operation(View& v, const std::string& cmd, const json& args, const std::shared_ptr<Reply>& reply) {
    const std::string label = v.label;
    auto number = [&](const char* key) -> std::optional<double> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_number()) return std::nullopt;
      return it->get<double>();
    };
    auto flag = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    if (cmd == "window.hide") return answer_result(reply, layer->hide(label));
    if (cmd == "window.show") return answer_result(reply, layer->show(label));
    if (cmd == "window.set_always_on_top") return answer_result(reply, layer->set_always_on_top(label, flag("on")));
    if (cmd == "window.set_ignore_cursor_events") {
      return answer_result(reply, layer->set_ignore_cursor_events(label, flag("ignore")));
    }
    if (cmd == "window.set_position") {
      auto x = number("x");
      auto y = number("y");
      if (!x || !y) return (void)reply->reject("invalid position");
      const double scale = gtk_widget_get_scale_factor(v.window);
      return answer_result(reply, layer->set_position(label, {static_cast<std::int32_t>(*x * scale),
                                                              static_cast<std::int32_t>(*y * scale)}));
    }
    if (cmd == "window.outer_position") {
      auto p = layer->outer_position(label);
      if (!p) return (void)reply->reject(p.error().message);
      return (void)reply->resolve(json{{"x", p->x}, {"y", p->y}}.dump());
    }
    if (cmd == "window.inner_size") {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(v.view), &a);
      const int scale = gtk_widget_get_scale_factor(v.window);
      return (void)reply->resolve(
          json{{"width", std::max(0, a.width) * scale}, {"height", std::max(0, a.height) * scale}}.dump());
    }
    if (cmd == "window.scale_factor") {
      return (void)reply->resolve(json(static_cast<double>(gtk_widget_get_scale_factor(v.window))).dump());
    }
    if (cmd == "window.start_dragging" || cmd == "window.start_resize_dragging") {
      std::optional<GdkWindowEdge> edge;
      if (cmd == "window.start_resize_dragging") {
        auto it = args.find("direction");
        edge = resize_edge(it != args.end() && it->is_string() ? it->get<std::string>() : "");
        if (!edge) return (void)reply->reject("invalid resize direction");
      }
      start_drag(v, edge);
      return (void)reply->resolve("null");
    }
    if (cmd == "event.listen" || cmd == "event.unlisten") {
      auto names = args.find("events");
      if (names == args.end() || !names->is_array()) return (void)reply->reject("invalid event");
      if (!v.listening) v.listening.emplace();
      for (const auto& name : *names) {
        if (!name.is_string()) continue;
        if (cmd == "event.listen") {
          v.listening->insert(name.get<std::string>());
        } else {
          v.listening->erase(name.get<std::string>());
        }
      }
      return (void)reply->resolve("null");
    }
    if (cmd == "event.emit_to") {
      auto t = args.find("label");
      auto e = args.find("event");
      if (t == args.end() || !t->is_string() || e == args.end() || !e->is_string()) {
        return (void)reply->reject("invalid event");
      }
      const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
      (void)emit(e->get<std::string>(), payload.dump(-1, ' ', false, json::error_handler_t::replace),
                 t->get<std::string>());
      return (void)reply->resolve("null");
    }
    if (cmd == "dialog.open") {
      OpenDialogOptions o;
      o.multiple = flag("multiple");
      o.filters = read_filters(args);
      // The paths go to the document that asked; after a reload that is a grant no page holds.
      show_open_dialog(GTK_WINDOW(v.window), std::move(o),
                       [reply, grants = v.grants](std::optional<std::vector<std::string>> paths) {
                         if (paths) {
                           for (const auto& p : *paths) grants->allow_read(p);
                         }
                         reply->resolve(paths ? json(*paths).dump(-1, ' ', false, json::error_handler_t::replace)
                                              : "null");
                       });
      return;
    }
    if (cmd == "dialog.save") {
      SaveDialogOptions o;
      if (auto d = args.find("defaultPath"); d != args.end() && d->is_string()) o.default_path = d->get<std::string>();
      o.filters = read_filters(args);
      show_save_dialog(GTK_WINDOW(v.window), std::move(o), [reply, grants = v.grants](std::optional<std::string> path) {
        if (path) grants->allow_write(*path);
        reply->resolve(path ? json(*path).dump(-1, ' ', false, json::error_handler_t::replace) : "null");
      });
      return;
    }
    if (cmd == "fs.write_text_file") {
      auto p = args.find("path");
      auto c = args.find("contents");
      if (p == args.end() || !p->is_string() || c == args.end() || !c->is_string()) {
        return (void)reply->reject("invalid file write");
      }
      const std::string path = p->get<std::string>();
      if (!v.grants->may_write(path)) return (void)reply->reject("forbidden path: " + encoding::text::quote(path));
      return answer_result(reply, write_granted_file(path, c->get<std::string>()));
    }
    reply->reject(not_allowed_text(cmd));
  }

  void start_drag(View& v, std::optional<GdkWindowEdge> edge) {
    GdkDisplay* display = gtk_widget_get_display(v.window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    gint x = 0;
    gint y = 0;
    if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
    const guint32 time = gtk_get_current_event_time();
    if (edge) {
      gtk_window_begin_resize_drag(GTK_WINDOW(v.window), *edge, 1, x, y, time);
    } else {
      gtk_window_begin_move_drag(GTK_WINDOW(v.window), 1, x, y, time);
    }
  }

  // ---- navigation ----

  void open_outside(const std::string& uri) {
    if (!opens_outside(uri)) {
      livecore::log::warn(kLog, "new window refused", {{"reason", "not a web or mail address"}});
      return;
    }
    auto opener = options.url_opener;
    std::thread([opener, uri] {
      if (auto r = opener->open_url(uri); !r) livecore::log::warn(kLog, "open link failed", {{"error", r.error().message}});
    }).detach();
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* v = static_cast<View*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      v->impl->open_outside(target);
      return TRUE;
    }
    if (same_origin(target)) return FALSE;
    livecore::log::warn(kLog, "navigation refused", {{"window", v->label}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* v = static_cast<View*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    v->impl->open_outside(uri ? uri : "");
    return nullptr;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    // A new document is given nothing yet: a dialog still open answers into the grant of the one that asked.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* v = static_cast<View*>(data);
      v->grants = std::make_shared<PageGrants>();
      v->listening.reset();
    }
  }

  // The web process of a view ended without the shell asking (the views share one, so every page went with it):
  // the page is loaded again, in a new one.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* v = static_cast<View*>(data);
    Impl* impl = v->impl;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                   ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                             : "ended by the shell";
    livecore::log::warn(kLog, "web process ended", {{"window", v->label}, {"reason", why}});
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->exiting) return;
    // Every view that shared the process hears of it in turn: they are restored together, afterwards.
    if (impl->crashed_pages.empty()) impl->post([self = impl->shared_from_this()] { self->restore_pages(); });
    impl->crashed_pages.insert(v->label);
  }

  // The test driver closes a view: its window goes; closing `main` ends the application.
  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (!v->impl->options.e2e) return;
    gtk_widget_destroy(v->window);
  }

  // ---- drops ----

  static gboolean on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
    static_cast<View*>(data)->dropping = true;
    return FALSE;
  }

  static void on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                                    guint, gpointer data) {
    auto* v = static_cast<View*>(data);
    if (!v->dropping) return;  // WebKit also asks for the data while the drag moves
    v->dropping = false;
    gchar** uris = gtk_selection_data_get_uris(selection);
    if (uris == nullptr) return;
    json paths = json::array();
    for (gchar** u = uris; *u != nullptr; ++u) {
      if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(file);
        v->grants->allow_read(file);  // a file dropped on the window is the page's to read
        g_free(file);
      }
    }
    g_strfreev(uris);
    if (!paths.empty()) {
      (void)v->impl->emit(std::string(kDragDropEvent), paths.dump(-1, ' ', false, json::error_handler_t::replace),
                          v->label);
    }
  }

  // ---- windows ----

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    // The window manager's close hides a window. The tray brings the main window back and quits; with no tray
    // host at the time of the close, closing the main window ends the application through the exit path.
    auto* v = static_cast<View*>(data);
    gtk_widget_hide(widget);
    if (v->label == kMainWindow && !(v->impl->tray && v->impl->tray->host_present())) {
      livecore::log::info(kLog, "main window closed without a tray host: exiting");
      gdk_display_flush(gtk_widget_get_display(widget));
      v->impl->owner->exit(0);
    }
    return TRUE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* v = static_cast<View*>(data);
    const int scale = gtk_widget_get_scale_factor(v->window);
    auto pos = v->impl->layer->outer_position(v->label);
    if (pos) {
      std::pair<int, int> p{pos->x, pos->y};
      if (v->last_position != p) {
        v->last_position = p;
        (void)v->impl->emit(std::string(kMovedEvent), json{{"x", p.first}, {"y", p.second}}.dump(), v->label);
      }
    }
    std::pair<int, int> s{event->width * scale, event->height * scale};
    if (v->last_size != s) {
      v->last_size = s;
      (void)v->impl->emit(std::string(kResizedEvent), json{{"width", s.first}, {"height", s.second}}.dump(), v->label);
    }
    return FALSE;
  }

  static void on_window_destroy(GtkWidget* widget, gpointer data) {
    auto* v = static_cast<View*>(data);
    Impl* impl = v->impl;
    const bool was_main = v->label == kMainWindow;
    for (auto it = impl->views.begin(); it != impl->views.end(); ++it) {
      if (it->second->window == widget) {
        if (it->second->message_handler != 0) g_signal_handler_disconnect(it->second->ucm, it->second->message_handler);
        g_object_unref(it->second->ucm);
        impl->views.erase(it);
        break;
      }
    }
    if (was_main && impl->options.e2e && !impl->exiting) impl->owner->exit(0);
  }

  WebKitWebView* create_view(const std::string& label, std::string_view url, const WindowConfig* config) {
    auto v = std::make_unique<View>();
    v->impl = this;
    v->label = label;
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    v->window = win;
    GtkWindow* w = GTK_WINDOW(win);
    if (config != nullptr) {
      gtk_window_set_title(w, std::string(config->title).c_str());
      gtk_window_set_default_size(w, config->width, config->height);
      GdkGeometry geometry{};
      geometry.min_width = config->min_width;
      geometry.min_height = config->min_height;
      gtk_window_set_geometry_hints(w, nullptr, &geometry, GDK_HINT_MIN_SIZE);
      gtk_window_set_resizable(w, config->resizable);
      gtk_window_set_decorated(w, config->decorations);
      gtk_window_set_keep_above(w, config->always_on_top);
      gtk_window_set_skip_taskbar_hint(w, config->skip_taskbar);
      gtk_window_set_skip_pager_hint(w, config->skip_taskbar);
      gtk_window_set_focus_on_map(w, config->focus);
      if (config->transparent) {
        if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) gtk_widget_set_visual(win, rgba);
        gtk_widget_set_app_paintable(win, TRUE);
      }
    } else {
      gtk_window_set_default_size(w, 800, 600);
    }
    GdkPixbuf* icon = default_icon_pixbuf();
    gtk_window_set_icon(w, icon);
    g_object_unref(icon);

    v->ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(v->ucm, std::string(kMessageHandler).c_str(),
                                                                          nullptr);
    v->message_handler = g_signal_connect(v->ucm, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                                          G_CALLBACK(&Impl::on_script_message), v.get());
    const std::string script = page_api_script(label, v->key);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(v->ucm, user_script);
    webkit_user_script_unref(user_script);

    g_signal_connect(win, "delete-event", G_CALLBACK(&Impl::on_delete), v.get());
    g_signal_connect(win, "configure-event", G_CALLBACK(&Impl::on_configure), v.get());
    g_signal_connect(win, "destroy", G_CALLBACK(&Impl::on_window_destroy), v.get());
    v->config = config;
    v->url = std::string(url);
    add_page_view(*v);

    // The window's view may be made anew (after a crash): scripts go to the one it holds now.
    layer->add_window(label, w, [v = v.get()](std::string_view s) -> livecore::Result<void> {
      webkit_web_view_evaluate_javascript(v->view, s.data(), static_cast<gssize>(s.size()), nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      return {};
    });
    WebKitWebView* view = v->view;
    views.insert_or_assign(label, std::move(v));
    return view;
  }

  // Puts a new web view for the page into the view's window and loads the page. Every view but the main
  // window's shares the main window's web process: a view can join another's process only when it is made.
  void add_page_view(View& v) {
    View* main = v.label == kMainWindow ? nullptr : find(kMainWindow);
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "related-view",
                                          main != nullptr ? main->view : nullptr, "user-content-manager", v.ucm,
                                          "is-controlled-by-automation", options.e2e ? TRUE : FALSE, nullptr));
    const WindowConfig* config = v.config;
    const bool without_acceleration = config != nullptr && view_without_acceleration(render_node);
    if (without_acceleration) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(v.view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (config != nullptr && config->transparent) {
      const GdkRGBA clear{0, 0, 0, transparent_base_alpha(without_acceleration)};
      webkit_web_view_set_background_color(v.view, &clear);
    }
    g_signal_connect(v.view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), &v);
    g_signal_connect(v.view, "create", G_CALLBACK(&Impl::on_create), &v);
    g_signal_connect(v.view, "close", G_CALLBACK(&Impl::on_view_close), &v);
    g_signal_connect(v.view, "load-changed", G_CALLBACK(&Impl::on_load_changed), &v);
    g_signal_connect(v.view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), &v);
    if (config == nullptr || config->drag_drop) {
      g_signal_connect(v.view, "drag-drop", G_CALLBACK(&Impl::on_drag_drop), &v);
      g_signal_connect(v.view, "drag-data-received", G_CALLBACK(&Impl::on_drag_data_received), &v);
    }
    gtk_container_add(GTK_CONTAINER(v.window), GTK_WIDGET(v.view));
    gtk_widget_show(GTK_WIDGET(v.view));
    if (!v.url.empty()) webkit_web_view_load_uri(v.view, (std::string(kPageOrigin) + "/" + v.url).c_str());
  }

  // After the web process crashed: the main window's page is loaded again, in a new process, and the other
  // windows get new views for their pages beside it. Runs once all views have heard of the crash.
  void restore_pages() {
    std::set<std::string> gone;
    gone.swap(crashed_pages);
    if (exiting) return;
    if (gone.contains(std::string(kMainWindow))) {
      if (View* main = find(kMainWindow)) webkit_web_view_reload(main->view);
    }
    for (const auto& label : gone) {
      View* v = find(label);
      if (v == nullptr || label == kMainWindow) continue;
      // The window held the only reference: the old view goes.
      gtk_container_remove(GTK_CONTAINER(v->window), GTK_WIDGET(v->view));
      v->grants = std::make_shared<PageGrants>();
      v->listening.reset();
      v->dropping = false;
      add_page_view(*v);
    }
  }

  void create_windows() {
    for (const auto& c : kWindows) {
      create_view(std::string(c.label), c.url, &c);
      if (c.visible) {
        GtkWidget* win = find(c.label)->window;
        gtk_widget_show(win);
        if (c.focus) gtk_window_present(GTK_WINDOW(win));
      }
    }
  }

  // ---- test mode ----

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->automation_view_given = false;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, std::string(kProductName).c_str());
    webkit_application_info_set_version(info, 0, 1, 4);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&Impl::on_create_web_view), self);
  }

  // The first view of a session is the main window's; later ones ("New Window") get windows of their own.
  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    View* main = self->find(kMainWindow);
    if (!self->automation_view_given && main != nullptr) {
      self->automation_view_given = true;
      return main->view;
    }
    const std::string label = "automation-" + std::to_string(++self->automation_windows);
    WebKitWebView* view = self->create_view(label, "", nullptr);
    gtk_widget_show(self->find(label)->window);
    return view;
  }

  // ---- start and end ----

  void make_context() {
    WebKitWebsiteDataManager* manager = nullptr;
    if (auto dir = options.paths->app_data_dir(); dir) {
      const std::string data = (*dir / "webview").string();
      const std::string cache = (*dir / "webview-cache").string();
      manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                                cache.c_str(), nullptr);
    } else {
      livecore::log::warn(kLog, "page storage not kept", {{"error", dir.error().message}});
      manager = webkit_website_data_manager_new_ephemeral();
    }
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    // Every page comes from the embedded table and none is left and returned to: no memory cache of
    // resources or of pages gone back from is of use.
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &Impl::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
    if (options.e2e) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
    }
  }

  void request_exit(int code, bool restart) {
    post([self = shared_from_this(), code, restart] { self->finish(code, restart); });
  }

  // The exit run event while windows and tray still exist, then their clean-up and the end of the loop.
  void finish(int code, bool restart) {
    if (exiting) return;
    exiting = true;
    exit_code = code;
    restart_requested = restart;
    if (on_event) {
      on_event(*owner, RunEvent{RunEvent::Kind::ExitRequested, code});
      on_event(*owner, RunEvent{RunEvent::Kind::Exit, code});
    }
    teardown();
    gtk_main_quit();
  }

  void teardown() {
    {
      std::lock_guard lock(mu);
      closed = true;
    }
    shortcuts.reset();
    tray.reset();
    layer->close();
    std::vector<GtkWidget*> windows;
    for (auto& [label, v] : views) windows.push_back(v->window);
    for (auto* w : windows) gtk_widget_destroy(w);
  }

  [[noreturn]] void exec_again() {
    const char* appimage = std::getenv("APPIMAGE");
    std::string program = appimage != nullptr && *appimage != '\0' ? appimage : "/proc/self/exe";
    if (program == "/proc/self/exe") {
      // The file itself while it is still there, so the new process keeps the program's name.
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(program, ec);
      if (!ec && std::filesystem::exists(target, ec)) program = target.string();
    }
    std::vector<std::string> args = options.argv;
    if (args.empty()) args.push_back(program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    livecore::log::error(kLog, "restart failed", {{"error", std::strerror(errno)}});
    std::fflush(nullptr);
    std::_Exit(1);
  }
};

livecore::Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // The program's class name matches the desktop entry, so the desktop pairs the windows with it.
  g_set_prgname(std::string(platform::kAppIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  if (!gtk_init_check(nullptr, nullptr)) return livecore::fail("cannot open display");
  if (pages_painted_by_cpu()) livecore::log::info(kLog, "pages painted by the CPU", {{"variable", kCpuPaintingVariable}});
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->render_node = has_render_node();
  if (!impl->options.paths) impl->options.paths = std::make_shared<platform::XdgPathService>();
  if (!impl->options.url_opener) impl->options.url_opener = std::make_shared<platform::XdgUrlOpener>();
  if (!impl->options.launch_at_login) {
    if (auto autostart = platform::XdgAutostart::from_environment(); autostart) {
      impl->options.launch_at_login = std::make_shared<platform::XdgAutostart>(std::move(*autostart));
    }
  }
  impl->assets = std::make_unique<assets::AssetProvider>(impl->options.assets ? *impl->options.assets
                                                                              : assets::embedded_asset_table());
  impl->layer = std::make_shared<platform::GtkWindowLayer>();
  impl->broadcaster = std::make_shared<Impl::Broadcaster>(impl);
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(impl));
  impl->owner = shell.get();
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
}

std::shared_ptr<platform::WindowLayer> GtkShell::windows() { return impl_->layer; }
std::shared_ptr<platform::EventBroadcaster> GtkShell::broadcaster() { return impl_->broadcaster; }
std::shared_ptr<platform::PathService> GtkShell::paths() { return impl_->options.paths; }
std::shared_ptr<platform::LaunchAtLogin> GtkShell::launch_at_login() { return impl_->options.launch_at_login; }

livecore::Result<void> GtkShell::emit(std::string_view event, std::string payload_json) {
  return impl_->emit(std::string(event), std::move(payload_json), std::nullopt);
}

livecore::Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  return impl_->emit(std::string(event), std::move(payload_json), std::string(label));
}

livecore::Result<void> GtkShell::create_tray(TrayConfig config, TrayHandler handler) {
  if (!impl_->on_main()) return livecore::fail("the tray is built on the main thread");
  impl_->tray = std::make_unique<GtkTray>(std::move(config), std::move(handler));
  return {};
}

livecore::Result<void> GtkShell::set_tray_title(std::optional<std::string> title) {
  auto task = [impl = impl_, title = std::move(title)] {
    if (impl->tray) impl->tray->set_title(title);
  };
  if (impl_->on_main()) {
    task();
    return {};
  }
  if (!impl_->post(std::move(task))) return livecore::fail("the shell has ended");
  return {};
}

livecore::Result<void> GtkShell::set_tray_check(std::string_view item_id, bool checked, bool enabled) {
  auto task = [impl = impl_, id = std::string(item_id), checked, enabled] {
    if (impl->tray) impl->tray->set_check(id, checked, enabled);
  };
  if (impl_->on_main()) {
    task();
    return {};
  }
  if (!impl_->post(std::move(task))) return livecore::fail("the shell has ended");
  return {};
}

livecore::Result<void> GtkShell::register_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) {
  if (!impl_->on_main()) return livecore::fail("shortcuts are registered on the main thread");
  impl_->shortcuts = std::make_unique<X11Shortcuts>(std::move(shortcuts), std::move(handler));
  return {};
}

void GtkShell::open_dialog(OpenDialogOptions options, OpenDialogDone done) {
  impl_->post([impl = impl_, options = std::move(options), done = std::move(done)]() mutable {
    auto* main = impl->find(kMainWindow);
    show_open_dialog(main ? GTK_WINDOW(main->window) : nullptr, std::move(options), std::move(done));
  });
}

void GtkShell::save_dialog(SaveDialogOptions options, SaveDialogDone done) {
  impl_->post([impl = impl_, options = std::move(options), done = std::move(done)]() mutable {
    auto* main = impl->find(kMainWindow);
    show_save_dialog(main ? GTK_WINDOW(main->window) : nullptr, std::move(options), std::move(done));
  });
}

livecore::Result<void> GtkShell::open_url(std::string_view url) { return impl_->options.url_opener->open_url(url); }

void GtkShell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }

void GtkShell::exit(int code) { impl_->request_exit(code, false); }

void GtkShell::restart() { impl_->request_exit(0, true); }

int GtkShell::run(SetupFn setup, RunEventFn on_event) {
  impl_->on_event = std::move(on_event);
  impl_->make_context();
  impl_->create_windows();
  bool setup_failed = false;
  // `setup` runs once the loop has started, before any queued task.
  struct Start {
    GtkShell* shell;
    SetupFn setup;
    bool* failed;
  };
  auto* start = new Start{this, std::move(setup), &setup_failed};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        auto& impl = *s->shell->impl_;
        if (s->setup) {
          if (auto r = s->setup(*s->shell); !r) {
            livecore::log::error(kLog, "setup failed", {{"error", r.error().message}});
            *s->failed = true;
            impl.exiting = true;
            impl.exit_code = 1;
            impl.teardown();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        if (impl.on_event) impl.on_event(*s->shell, RunEvent{RunEvent::Kind::Ready, 0});
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<Start*>(data); });
  // SIGINT and SIGTERM end the loop through the exit path.
  auto on_signal = +[](gpointer data) -> gboolean {
    static_cast<GtkShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (impl_->restart_requested && !setup_failed) impl_->exec_again();
  return impl_->exit_code;
}

}  // namespace orvek::shell
