// The web context the views share: its storage, the `orvek` page scheme answered from the embedded asset table,
// and the navigation policy (a page stays at the application origin; new windows open outside, in the browser).

#include <thread>

#include "livecore/log.hpp"
#include "src/shell/gtk_shell_impl.hpp"

namespace orvek::shell {

namespace {

// substr clamps its count, so a string shorter than the prefix compares unequal instead of being
// read past its end.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Addresses a page may hand to the system browser.
bool opens_outside(std::string_view uri) {
  // The prefixes are matched exactly, scheme and separator together; an empty address or a `file:`
  // one matches none and is refused by open_outside.
  return starts_with(uri, "https://") || starts_with(uri, "http://") || starts_with(uri, "mailto:");
}

}  // namespace

// A matching prefix is not enough, since a longer host name could begin with the same text. What
// follows the origin must be nothing or start a path, query or fragment: the origin plus `/a.html`
// passes, the origin plus `.example` leaves `.example` and fails.
bool same_origin(std::string_view uri) {
  if (!starts_with(uri, kPageOrigin)) return false;
  const auto rest = uri.substr(kPageOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

// Has to run before the first view is made, because add_page_view hands `context` to the main
// window's view at construction and the other views take it over from that one.
void GtkShell::Impl::make_context() {
  WebKitWebsiteDataManager* manager = nullptr;
  if (auto dir = options.paths->app_data_dir(); dir) {
    const std::string data = (*dir / "webview").string();
    const std::string cache = (*dir / "webview-cache").string();
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                              cache.c_str(), nullptr);
  } else {
    livecore::log::warn(kShellLog, "page storage not kept", {{"error", dir.error().message}});
    // Without a data directory the pages still work, but what they store lives in memory and is
    // gone when the application ends.
    manager = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager, so the local one is dropped here.
  g_object_unref(manager);
  // Every page comes from the embedded table and none is left and returned to: no memory cache of
  // resources or of pages gone back from is of use.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // `this` is passed as a bare pointer with no destroy callback, so the Impl must outlive every
  // request the context can still deliver.
  webkit_web_context_register_uri_scheme(context, std::string(kPageScheme).c_str(), &Impl::on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // WebKit gives a custom scheme no special standing: marked secure, its pages count as a secure
  // context, and CORS-enabled lets requests to it take part in cross-origin checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kPageScheme).c_str());
  if (options.e2e) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(&Impl::on_automation_started), this);
  }
}

void GtkShell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // A request whose answer throws is answered with the error.
  const auto escaped = livecore::run_guarded("page request", [&] {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // The answer starts out as a failure, so a null address or one of another origin falls through
    // to the not-found error without the asset table being asked.
    livecore::Result<assets::AssetResponse> answer =
        livecore::fail("asset not found: " + std::string(path ? path : ""));
    if (uri != nullptr && same_origin(uri)) answer = assets::answer_request(*self->assets, path ? path : "/");
    if (!answer) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, answer.error().message.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The body moves to the heap and belongs to the GBytes, whose free function deletes it with
    // the last reference. WebKit may read the stream after this callback has returned, so a local
    // string would be gone too early.
    auto* body = new std::string(std::move(answer->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // Setting headers replaces earlier ones: Content-Type goes in the same set as the policy.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // The response takes ownership of the headers, which is why they alone are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  });
  if (escaped) {
    GError* failure = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, escaped->c_str());
    webkit_uri_scheme_request_finish_error(request, failure);
    g_error_free(failure);
  }
}

// Hands an address to the system browser on a thread of its own, so a slow opener does not hold up
// the main loop. The detached thread may outlast this call, hence it captures copies of the opener
// and the address and not `this`.
void GtkShell::Impl::open_outside(const std::string& uri) {
  if (!opens_outside(uri)) {
    livecore::log::warn(kShellLog, "new window refused", {{"reason", "not a web or mail address"}});
    return;
  }
  auto opener = options.url_opener;
  std::thread(livecore::guarded("open link", [opener, uri] {
    if (auto r = opener->open_url(uri); !r)
      livecore::log::warn(kShellLog, "open link failed", {{"error", r.error().message}});
  })).detach();
}

// TRUE tells WebKit that the decision was made here; FALSE leaves it to the default, which lets an
// ordinary navigation go on. Responses are left to that default as well.
gboolean GtkShell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer data) {
  // A check that throws (-1) refuses the navigation.
  const int handled = livecore::run_guarded_or(-1, "navigation policy", [&]() -> int {
    auto* v = static_cast<View*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // The new window is refused inside the shell whatever the address; open_outside then decides
      // whether the browser gets it.
      webkit_policy_decision_ignore(decision);
      v->impl->open_outside(target);
      return TRUE;
    }
    // A null address has become an empty string by now, which is not at the origin, so it is
    // refused too.
    if (same_origin(target)) return FALSE;
    livecore::log::warn(kShellLog, "navigation refused", {{"window", v->label}});
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
  if (handled >= 0) return handled;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Returning null makes no view, so a script that asks for a window gets none; the address goes
// through the same filter as in on_decide_policy.
GtkWidget* GtkShell::Impl::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  (void)livecore::run_guarded("new window", [&] {
    auto* v = static_cast<View*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    v->impl->open_outside(uri ? uri : "");
  });
  return nullptr;
}

}  // namespace orvek::shell
