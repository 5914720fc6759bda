// webkit_floor: what the application cannot go below while it shows its pages with WebKitGTK. A bare GTK 3 +
// WebKitGTK 4.1 program with the application's three windows (one opaque 960 x 640, two transparent like the
// overlays), each showing a tiny page, and WebKit set up as the application sets it up: CPU painting where the
// application chooses it, one web context with the application's cache model and its page scheme (`orvek://`,
// secure and CORS-enabled), each view with a content manager of its own and, but the first, related to the main
// window's view so that the three share one web process, every view without hardware acceleration where there is
// no GPU. With "animated" each page also runs one endless CSS animation (a pulsing dot), as a live indicator does.
//
// Like the application it shows the main window at start and the two others only later (the application shows its
// overlays when a meeting starts): with acceleration off, WebKitGTK 2.50's shared web process crashes at start
// when several of its views are shown while it starts up.
//
// Once the main page has settled it prints "ready <pid>" on a line; a line "show" on standard input then shows
// the other two windows, and once they have settled it prints "shown". It runs until it is ended; floor.mjs
// measures it and its WebKit processes. Should the web process end, it says so on standard error and exits 1, so
// that no measure goes on without it. Run under an X server (app_footprint starts it through xvfb-run).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "src/shell/page_painting.hpp"

namespace {

constexpr int kSettleSeconds = 5;
constexpr const char* kScheme = "orvek";

const char* const kStill = "<html><body><h1>Orvek</h1><p>A line of text.</p></body></html>";
const char* const kAnimated =
    "<html><head><style>@keyframes p{from{opacity:1}to{opacity:.3}}"
    ".d{width:12px;height:12px;border-radius:6px;background:red;animation:p 1.6s ease-in-out infinite alternate}"
    "</style></head><body><h1>Orvek</h1><p>A line of text.</p><div class=d></div></body></html>";

struct Window {
  int width;
  int height;
  bool transparent;
};

constexpr Window kWindows[] = {{960, 640, false}, {640, 230, true}, {380, 320, true}};

const char* g_page = kStill;
std::vector<GtkWidget*> g_later;  // the windows shown on "show"

void answer(WebKitURISchemeRequest* request, gpointer) {
  const auto size = static_cast<gssize>(std::strlen(g_page));
  GInputStream* stream = g_memory_input_stream_new_from_data(g_page, size, nullptr);
  webkit_uri_scheme_request_finish(request, stream, size, "text/html");
  g_object_unref(stream);
}

void ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
  std::fprintf(stderr, "webkit_floor: the web process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "memory limit or ended by WebKit");
  std::exit(1);
}

gboolean say(gpointer text) {
  std::printf("%s\n", static_cast<const char*>(text));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  if (g_io_channel_read_line(channel, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
  if (std::strncmp(line, "show", 4) == 0) {
    for (GtkWidget* window : g_later) gtk_widget_show(window);
    g_timeout_add_seconds(kSettleSeconds, &say, const_cast<char*>("shown"));
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "animated") == 0) g_page = kAnimated;
  orvek::shell::choose_page_painting();
  const bool render_node = orvek::shell::has_render_node();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_floor: cannot open display\n");
    return 1;
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, kScheme, &answer, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitWebView* first = nullptr;
  for (const Window& w : kWindows) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    if (w.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A related view takes the context of the view it is related to.
    auto* view = WEBKIT_WEB_VIEW(first == nullptr ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                                 "user-content-manager", content, nullptr)
                                                  : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first,
                                                                 "user-content-manager", content, nullptr));
    g_object_unref(content);
    const bool without_acceleration = orvek::shell::view_without_acceleration(render_node);
    if (without_acceleration) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (w.transparent) {
      const GdkRGBA clear{0, 0, 0, orvek::shell::transparent_base_alpha(without_acceleration)};
      webkit_web_view_set_background_color(view, &clear);
    }
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(&ended), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show(GTK_WIDGET(view));
    webkit_web_view_load_uri(view, (std::string(kScheme) + "://localhost/").c_str());
    if (first == nullptr) {
      first = view;
      gtk_widget_show(window);
    } else {
      g_later.push_back(window);
    }
  }
  GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, nullptr);
  static const std::string ready = "ready " + std::to_string(getpid());
  g_timeout_add_seconds(kSettleSeconds, &say, const_cast<char*>(ready.c_str()));
  gtk_main();
  return 0;
}
