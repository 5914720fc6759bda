// webkit_floor: what the application's own process cannot go below while it shows its pages with WebKitGTK.
// A bare GTK 3 + WebKitGTK 4.1 program with the application's three windows (one opaque 1100 x 720, two
// transparent 600 x 300 like the overlays), each showing a tiny page; with "animated" each page also runs one
// endless CSS animation (a pulsing dot), as a live indicator does. After the pages settle it measures itself
// (resident size, CPU time per second of wall time in percent of one core) and prints one JSON line:
//   {"rssMb": …, "cpuPct": …}
// Run under an X server (app_footprint starts it through xvfb-run).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/resource.h>

namespace {

constexpr int kSettleSeconds = 5;
constexpr int kMeasureSeconds = 15;

const char* const kStill = "<html><body><h1>Orvek</h1><p>A line of text.</p></body></html>";
const char* const kAnimated =
    "<html><head><style>@keyframes p{from{opacity:1}to{opacity:.3}}"
    ".d{width:12px;height:12px;border-radius:6px;background:red;animation:p 1.6s ease-in-out infinite alternate}"
    "</style></head><body><h1>Orvek</h1><p>A line of text.</p><div class=d></div></body></html>";

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

struct Measure {
  std::chrono::steady_clock::time_point start;
  double cpu = 0;
  double rss_sum = 0;
  int samples = 0;
};

gboolean sample(gpointer data) {
  auto* m = static_cast<Measure*>(data);
  m->rss_sum += rss_mb();
  ++m->samples;
  if (m->samples < kMeasureSeconds) return G_SOURCE_CONTINUE;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m->start).count();
  std::printf("{\"rssMb\": %.1f, \"cpuPct\": %.2f}\n", m->rss_sum / m->samples, (cpu_seconds() - m->cpu) / wall * 100);
  std::fflush(stdout);
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

gboolean start_measuring(gpointer data) {
  auto* m = static_cast<Measure*>(data);
  m->start = std::chrono::steady_clock::now();
  m->cpu = cpu_seconds();
  g_timeout_add_seconds(1, &sample, m);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  const bool animated = argc > 1 && std::strcmp(argv[1], "animated") == 0;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "webkit_floor: cannot open display\n");
    return 1;
  }
  WebKitWebContext* context = webkit_web_context_new();
  for (int i = 0; i < 3; ++i) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    const bool overlay = i > 0;
    gtk_window_set_default_size(GTK_WINDOW(window), overlay ? 600 : 1100, overlay ? 300 : 720);
    if (overlay) {
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
      gtk_widget_set_app_paintable(window, TRUE);
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
    if (overlay) {
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, animated ? kAnimated : kStill, nullptr);
    gtk_widget_show_all(window);
  }
  Measure measure;
  g_timeout_add_seconds(kSettleSeconds, &start_measuring, &measure);
  gtk_main();
  return 0;
}
