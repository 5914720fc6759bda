// The page's operations on its own window: hide and show, always on top, click-through, position and size (in
// physical pixels, as the window layer counts them), and the moves and resizes a page starts with the pointer.

#include <algorithm>

#include "src/shell/gtk_shell_impl.hpp"
#include "src/shell/window_pixels.hpp"

namespace orvek::shell {

namespace {

using json = nlohmann::json;

// Names are matched exactly, case included; an unknown or empty one gives nullopt, which
// window_operation turns into a refusal. The map is built once, and its keys view string literals,
// which last as long as the program.
std::optional<GdkWindowEdge> resize_edge(std::string_view dir) {
  static const std::map<std::string_view, GdkWindowEdge> edges = {
      {"East", GDK_WINDOW_EDGE_EAST},
      {"North", GDK_WINDOW_EDGE_NORTH},
      {"NorthEast", GDK_WINDOW_EDGE_NORTH_EAST},
      {"NorthWest", GDK_WINDOW_EDGE_NORTH_WEST},
      {"South", GDK_WINDOW_EDGE_SOUTH},
      {"SouthEast", GDK_WINDOW_EDGE_SOUTH_EAST},
      {"SouthWest", GDK_WINDOW_EDGE_SOUTH_WEST},
      {"West", GDK_WINDOW_EDGE_WEST},
  };
  auto it = edges.find(dir);
  if (it == edges.end()) return std::nullopt;
  return it->second;
}

// Moves (no edge) or resizes the window with the pointer, from where the pointer is now.
void start_drag(GtkWidget* window, std::optional<GdkWindowEdge> edge) {
  // The window manager carries out the drag, so this returns as soon as it is requested. Without a
  // seat or pointer the start point stays at 0, 0.
  GdkDisplay* display = gtk_widget_get_display(window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  gint x = 0;
  gint y = 0;
  // These are root window coordinates, as the two drag calls expect.
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  const guint32 time = gtk_get_current_event_time();
  if (edge) {
    // The 1 is the primary mouse button, whose release ends the drag.
    gtk_window_begin_resize_drag(GTK_WINDOW(window), *edge, 1, x, y, time);
  } else {
    gtk_window_begin_move_drag(GTK_WINDOW(window), 1, x, y, time);
  }
}

}  // namespace

// Compares `cmd` with each name in turn and answers through `reply`. A name that matches none
// falls through to false with the reply untouched, so the caller can still answer it.
bool GtkShell::Impl::window_operation(View& v, std::string_view cmd, const json& args,
                                      const std::shared_ptr<Reply>& reply) {
  const std::string& label = v.label;
  if (cmd == "window.hide") return answered(reply, layer->hide(label));
  if (cmd == "window.show") return answered(reply, layer->show(label));
  if (cmd == "window.set_always_on_top") return answered(reply, layer->set_always_on_top(label, flag_arg(args, "on")));
  if (cmd == "window.set_ignore_cursor_events") {
    return answered(reply, layer->set_ignore_cursor_events(label, flag_arg(args, "ignore")));
  }
  if (cmd == "window.set_position") {
    auto x = number_arg(args, "x");
    auto y = number_arg(args, "y");
    // Both coordinates are needed: with one missing the window is not moved at all.
    if (!x || !y) return refused(reply, "invalid position");
    const int scale = gtk_widget_get_scale_factor(v.window);
    return answered(reply, layer->set_position(label, {physical_pixels(*x, scale), physical_pixels(*y, scale)}));
  }
  if (cmd == "window.outer_position") {
    auto p = layer->outer_position(label);
    if (!p) return refused(reply, p.error().message);
    return resolved(reply, json{{"x", p->x}, {"y", p->y}}.dump());
  }
  if (cmd == "window.inner_size") {
    // GTK allocations are in logical pixels, so they are multiplied by the scale factor: 800 by
    // 600 at scale 2 is answered as 1600 by 1200. Negative sizes count as 0.
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(v.view), &a);
    const int scale = gtk_widget_get_scale_factor(v.window);
    return resolved(reply,
                    json{{"width", std::max(0, a.width) * scale}, {"height", std::max(0, a.height) * scale}}.dump());
  }
  if (cmd == "window.scale_factor") {
    // GTK's factor is a whole number; as a double it is written with a fraction, 2 as 2.0.
    return resolved(reply, json(static_cast<double>(gtk_widget_get_scale_factor(v.window))).dump());
  }
  if (cmd == "window.start_dragging" || cmd == "window.start_resize_dragging") {
    // An empty edge means a move to start_drag, so a resize must not get past this block without
    // one.
    std::optional<GdkWindowEdge> edge;
    if (cmd == "window.start_resize_dragging") {
      auto it = args.find("direction");
      // A missing direction, or one that is not a string, becomes the empty name and is refused
      // like an unknown one, where get on another JSON type would throw.
      edge = resize_edge(it != args.end() && it->is_string() ? it->get<std::string>() : "");
      if (!edge) return refused(reply, "invalid resize direction");
    }
    start_drag(v.window, edge);
    // The answer says that the drag was requested, not that it has ended.
    return resolved(reply, "null");
  }
  return false;
}

}  // namespace orvek::shell
