// webkit_floor: what the application cannot go below while it shows its pages with WebKitGTK. A bare GTK 3 +
// WebKitGTK 4.1 program with the application's three windows (one opaque 960 x 640, two transparent like the
// overlays), each showing a tiny page, and WebKit set up as the application sets it up: CPU painting where the
// application chooses it, one web process shared by the three views, every view without hardware acceleration
// where there is no GPU. With "animated" each page also runs one endless CSS animation (a pulsing dot), as a live
// indicator does.
//
// Once the pages have settled it prints "ready <pid>" on a line and runs until it is ended; floor.mjs measures
// it and its WebKit processes. Run under an X server (app_footprint starts it through xvfb-run).
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

#include "src/shell/page_painting.hpp"

namespace {

constexpr int kSettleSeconds = 5;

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

gboolean ready(gpointer) {
  std::printf("ready %d\n", static_cast<int>(getpid()));
  std::fflush(stdout);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool animated = argc > 1 && std::strcmp(argv[1], "animated") == 0;
  orvek::shell::choose_page_painting();
  const bool render_node = orvek::shell::has_render_node();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_floor: cannot open display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  WebKitWebView* first = nullptr;
  for (const Window& w : kWindows) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), w.width, w.height);
    if (w.transparent) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    }
    auto* view = WEBKIT_WEB_VIEW(first == nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, nullptr));
    if (first == nullptr) first = view;
    const bool without_acceleration = orvek::shell::view_without_acceleration(render_node);
    if (without_acceleration) {
      webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (w.transparent) {
      const GdkRGBA clear{0, 0, 0, orvek::shell::transparent_base_alpha(without_acceleration)};
      webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, animated ? kAnimated : kStill, nullptr);
    gtk_widget_show_all(window);
  }
  g_timeout_add_seconds(kSettleSeconds, &ready, nullptr);
  gtk_main();
  return 0;
}
