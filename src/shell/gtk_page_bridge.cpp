// The page bridge: events to the pages (each page handed only the events it listens for) and the calls of a page's
// script, checked (origin, message, the page's key, the grant) and handed to the command handler or, for the
// shell's own operations, to the operations of their kind.

#include "src/encoding/text.hpp"
#include "src/json/strict_reader.hpp"
#include "src/shell/gtk_page_script.hpp"
#include "src/shell/gtk_shell_impl.hpp"

namespace orvek::shell {

namespace {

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

// One pending answer to a page call. Answered and released on the main thread.
struct PendingReply {
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::weak_ptr<GtkShell::Impl> impl;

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

}  // namespace

bool refused(const std::shared_ptr<Reply>& reply, std::string error_text) {
  reply->reject(std::move(error_text));
  return true;
}

bool resolved(const std::shared_ptr<Reply>& reply, std::string value_json) {
  reply->resolve(std::move(value_json));
  return true;
}

bool answered(const std::shared_ptr<Reply>& reply, const livecore::Result<void>& r) {
  return r ? resolved(reply, "null") : refused(reply, r.error().message);
}

std::optional<double> number_arg(const json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

bool flag_arg(const json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

void GtkShell::Impl::run_script(View& v, const std::string& script) {
  webkit_web_view_evaluate_javascript(v.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

livecore::Result<void> GtkShell::Impl::emit(std::string event, std::string payload, std::optional<std::string> target) {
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

gboolean GtkShell::Impl::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                           gpointer data) {
  auto* v = static_cast<View*>(data);
  (void)livecore::run_guarded("page message", [&] { v->impl->handle_message(*v, value, reply); });
  return TRUE;
}

void GtkShell::Impl::handle_message(View& v, JSCValue* value, WebKitScriptMessageReply* reply) {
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
  // A call whose handling throws is refused with the error's text, so the page is not left waiting.
  if (auto error = livecore::run_guarded("page message", [&] { route_message(v, value, handle); })) {
    handle->reject(*error);
  }
}

void GtkShell::Impl::route_message(View& v, JSCValue* value, const std::shared_ptr<Reply>& handle) {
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
    handle->reject(command_not_found(cmd));
    return;
  }
  command_handler(
      Invocation{cmd, args.dump(-1, ' ', false, json::error_handler_t::replace), v.label, handle, v.grants});
}

void GtkShell::Impl::shell_operation(View& v, const std::string& cmd, const json& args,
                                     const std::shared_ptr<Reply>& reply) {
  if (window_operation(v, cmd, args, reply) || event_operation(v, cmd, args, reply) ||
      file_operation(v, cmd, args, reply)) {
    return;
  }
  reply->reject(not_allowed_text(cmd));
}

bool GtkShell::Impl::event_operation(View& v, std::string_view cmd, const json& args,
                                     const std::shared_ptr<Reply>& reply) {
  if (cmd == "event.listen" || cmd == "event.unlisten") {
    auto names = args.find("events");
    if (names == args.end() || !names->is_array()) return refused(reply, "invalid event");
    if (!v.listening) v.listening.emplace();
    for (const auto& name : *names) {
      if (!name.is_string()) continue;
      if (cmd == "event.listen") {
        v.listening->insert(name.get<std::string>());
      } else {
        v.listening->erase(name.get<std::string>());
      }
    }
    return resolved(reply, "null");
  }
  if (cmd == "event.emit_to") {
    auto t = args.find("label");
    auto e = args.find("event");
    if (t == args.end() || !t->is_string() || e == args.end() || !e->is_string()) {
      return refused(reply, "invalid event");
    }
    // A page talks to its own window only: an event it sent to another window would pass there for the core's.
    if (t->get_ref<const std::string&>() != v.label) return refused(reply, std::string(kOwnWindowOnly));
    // And it passes the same check as every other: it cannot pass for the shell's own.
    const std::string& event = e->get_ref<const std::string&>();
    if (!options.check_event) return refused(reply, "unknown event " + encoding::text::quote(event));
    if (auto checked = options.check_event(event); !checked) return refused(reply, checked.error().message);
    const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    (void)emit(event, payload.dump(-1, ' ', false, json::error_handler_t::replace), v.label);
    return resolved(reply, "null");
  }
  return false;
}

}  // namespace orvek::shell
