// The windows of the configuration and their web views: making them (and, for a test driver, windows of its
// own), their signals (close, move and resize, drops, a new document), and the one web process the pages share,
// with the recovery of every page after it crashed.

#include "livecore/log.hpp"
#include "src/shell/gtk_icon.hpp"
#include "src/shell/gtk_page_script.hpp"
#include "src/shell/page_painting.hpp"

#include "src/shell/gtk_shell_impl.hpp"

namespace orvek::shell {

using json = nlohmann::json;

// ---- making the windows and their views ----

void GtkShell::Impl::create_windows() {
  for (const auto& c : kWindows) {
    create_view(std::string(c.label), c.url, &c);
    if (c.visible) {
      GtkWidget* win = find(c.label)->window;
      gtk_widget_show(win);
      if (c.focus) gtk_window_present(GTK_WINDOW(win));
    }
  }
}

WebKitWebView* GtkShell::Impl::create_view(const std::string& label, std::string_view url, const WindowConfig* config) {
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
    } else {
      // The toolkit's own window background would show until the view has drawn.
      GtkCssProvider* css = gtk_css_provider_new();
      const std::string rule = "window { background-color: " + std::string(kPageBackground) + "; }";
      gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
      gtk_style_context_add_provider(gtk_widget_get_style_context(win), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
      g_object_unref(css);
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
  v->message_handler =
      g_signal_connect(v->ucm, ("script-message-with-reply-received::" + std::string(kMessageHandler)).c_str(),
                       G_CALLBACK(&Impl::on_script_message), v.get());
  const std::string script = page_api_script(label, v->key);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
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
// window's shares the main window's web process: a view can join another's process only when it is made, and
// takes its web context and its control by a test driver from the view it joins (WebKit refuses them as well).
void GtkShell::Impl::add_page_view(View& v) {
  View* main = v.label == kMainWindow ? nullptr : find(kMainWindow);
  if (main != nullptr) {
    v.view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", main->view, "user-content-manager", v.ucm, nullptr));
  } else {
    v.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", v.ucm,
                                          "is-controlled-by-automation", options.e2e ? TRUE : FALSE, nullptr));
  }
  const WindowConfig* config = v.config;
  const bool without_acceleration = config != nullptr && view_without_acceleration(render_node);
  if (without_acceleration) {
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(v.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  if (config != nullptr && config->transparent) {
    const GdkRGBA clear{0, 0, 0, transparent_base_alpha(without_acceleration)};
    webkit_web_view_set_background_color(v.view, &clear);
  } else if (config != nullptr) {
    // Until the page draws, the view shows its background colour (white by default).
    GdkRGBA page{};
    if (gdk_rgba_parse(&page, std::string(kPageBackground).c_str())) {
      webkit_web_view_set_background_color(v.view, &page);
    }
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

GtkShell::Impl::View* GtkShell::Impl::find(std::string_view label) {
  auto it = views.find(label);
  return it == views.end() ? nullptr : it->second.get();
}

// ---- window signals ----

gboolean GtkShell::Impl::on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
  // A handler that throws leaves the window as it is.
  return livecore::run_guarded_or(TRUE, "window delete", [&] {
    // The window manager's close hides a window (through the window layer, which shows it again where it was).
    // The tray brings the main window back and quits; with no tray host at the time of the close, closing the main
    // window ends the application through the exit path.
    auto* v = static_cast<View*>(data);
    (void)v->impl->layer->hide(v->label);
    if (v->label == kMainWindow && !(v->impl->tray && v->impl->tray->host_present())) {
      livecore::log::info(kShellLog, "main window closed without a tray host: exiting");
      gdk_display_flush(gtk_widget_get_display(widget));
      v->impl->owner->exit(0);
    }
    return TRUE;
  });
}

gboolean GtkShell::Impl::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  return livecore::run_guarded_or(FALSE, "window configure", [&] {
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
  });
}

void GtkShell::Impl::on_window_destroy(GtkWidget* widget, gpointer data) {
  (void)livecore::run_guarded("window destroy", [&] {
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
  });
}

// ---- page signals: a new document, a close by the test driver, drops ----

void GtkShell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  (void)livecore::run_guarded("page load", [&] {
    // A new document is given nothing yet: a dialog still open answers into the grant of the one that asked.
    if (event == WEBKIT_LOAD_COMMITTED) {
      auto* v = static_cast<View*>(data);
      v->grants = std::make_shared<PageGrants>();
      v->listening.reset();
    }
  });
}

// The test driver closes a view: its window goes; closing `main` ends the application.
void GtkShell::Impl::on_view_close(WebKitWebView*, gpointer data) {
  auto* v = static_cast<View*>(data);
  if (!v->impl->options.e2e) return;
  gtk_widget_destroy(v->window);
}

gboolean GtkShell::Impl::on_drag_drop(GtkWidget*, GdkDragContext*, gint, gint, guint, gpointer data) {
  static_cast<View*>(data)->dropping = true;
  return FALSE;
}

void GtkShell::Impl::on_drag_data_received(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint,
                                           guint, gpointer data) {
  (void)livecore::run_guarded("page drop", [&] {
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
  });
}

// ---- the shared web process ----

// The web process of a view ended without the shell asking (the views share one, so every page went with it):
// the page is loaded again, in a new one.
void GtkShell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer data) {
  (void)livecore::run_guarded("web process ended", [&] {
    auto* v = static_cast<View*>(data);
    Impl* impl = v->impl;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit"
                                                                           : "ended by the shell";
    livecore::log::warn(kShellLog, "web process ended", {{"window", v->label}, {"reason", why}});
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || impl->exiting) return;
    // Every view that shared the process hears of it in turn: they are restored together, afterwards.
    if (impl->crashed_pages.empty()) impl->post([self = impl->shared_from_this()] { self->restore_pages(); });
    impl->crashed_pages.insert(v->label);
  });
}

// After the web process crashed: the main window's page is loaded again, in a new process, and the other
// windows get new views for their pages beside it. Runs once all views have heard of the crash.
void GtkShell::Impl::restore_pages() {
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

}  // namespace orvek::shell
