/*
 * Shows a menu built from the configuration through an app indicator and passes clicks to one
 * handler by entry id. The constructor makes the menu first, then the icon file, then the
 * indicator that uses both. Later changes find their entry by id and alter the existing widget, so
 * the menu is not rebuilt. Hiding keeps the indicator and the menu; the destructor hides first,
 * then frees both and removes the icon folder.
 */
#include "src/shell/gtk_tray.hpp"

#include <glib/gstdio.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <memory>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "src/shell/gtk_icon.hpp"

namespace orvek::shell {

namespace {

constexpr std::string_view kLog = "orvek_desktop_lib::shell";
constexpr const char* kIconName = "orvek-tray";

// Only logs whether a host shows the indicator; the menu and its entries stay as they are either
// way.
void on_connection_changed(AppIndicator*, gboolean connected, gpointer) {
  (void)livecore::run_guarded("tray host", [&] {
    if (connected) {
      livecore::log::info(kLog, "tray host connected");
    } else {
      livecore::log::warn(kLog, "no tray host", {{"reason", "no status notifier host answered"}});
    }
  });
}

}  // namespace

GtkTray::GtkTray(TrayConfig config, TrayHandler handler) : handler_(std::move(handler)) {
  menu_ = gtk_menu_new();
  // A new menu has a floating reference. Sinking it gives the tray a reference of its own, so the
  // menu lasts until the destructor releases it.
  g_object_ref_sink(menu_);
  for (const auto& entry : config.menu) {
    GtkWidget* w = nullptr;
    switch (entry.kind) {
      case TrayEntry::Kind::Separator:
        w = gtk_separator_menu_item_new();
        break;
      case TrayEntry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // The first mark is set before the "activate" handler is connected, so it does not reach
        // the handler as a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), entry.checked);
        break;
      case TrayEntry::Kind::Item:
        w = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(w, entry.enabled);
    if (entry.kind != TrayEntry::Kind::Separator) {
      // The signal keeps a raw pointer to this record. It is allocated on its own, so its address
      // stays the same when the unique pointer moves into the map. Separators get no record and
      // cannot be found by id.
      auto data = std::make_unique<Item>(Item{this, entry.id});
      // The plus sign turns the lambda into a plain function pointer, the form that `G_CALLBACK`
      // can cast.
      data->activate_handler = g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                         auto* item = static_cast<Item*>(p);
                         if (item->tray->handler_) {
                           (void)livecore::run_guarded("tray item", [&] { item->tray->handler_(item->id); });
                         }
                       }),
                       data.get());
      items_[entry.id] = w;
      item_data_[entry.id] = std::move(data);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
  }
  // Menu items are created hidden, so without this the menu would open empty.
  gtk_widget_show_all(menu_);

  // The indicator takes its icon as a file: the 16 x 16 application icon goes into a private folder. (Its
  // icon-theme-path route reads past the end of the theme's search path in the fallback without a tray host.)
  std::string icon_file = "image-missing";
  // If no folder can be made or the image cannot be saved, `icon_file` keeps the themed icon name
  // "image-missing" and the tray is still built.
  if (gchar* dir = g_dir_make_tmp("orvek-tray-XXXXXX", nullptr)) {
    // Recorded before the save, so the destructor removes the folder even when writing the icon
    // fails.
    icon_dir_ = dir;
    g_free(dir);
    GdkPixbuf* icon = default_icon_pixbuf();
    const std::string file = icon_dir_ + "/" + kIconName + ".png";
    if (gdk_pixbuf_save(icon, file.c_str(), "png", nullptr, nullptr)) {
      icon_file = file;
    } else {
      livecore::log::warn(kLog, "tray icon not written", {{"path", file}});
    }
    g_object_unref(icon);
  }

  AppIndicator* indicator =
      app_indicator_new(config.id.c_str(), icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // Sets the same icon again, this time with the tooltip as its accessible description, which
  // `app_indicator_new` does not take.
  app_indicator_set_icon_full(indicator, icon_file.c_str(), config.tooltip.c_str());
  app_indicator_set_title(indicator, config.tooltip.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu_));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  connection_handler_ = g_signal_connect(indicator, "connection-changed", G_CALLBACK(on_connection_changed), nullptr);
  indicator_ = indicator;
}

// Hiding comes first because it disconnects the connection handler, which disposing of the
// indicator would otherwise call.
GtkTray::~GtkTray() {
  hide();
  if (indicator_ != nullptr) g_object_unref(indicator_);
  if (menu_ != nullptr) {
    // Destroying takes the menu apart and its entries with it; the unref then gives up the
    // reference taken in the constructor.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  if (!icon_dir_.empty()) {
    // With an error code the removal reports failure without throwing, which a destructor must not
    // do. A folder that cannot be removed is left behind.
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

void GtkTray::hide() {
  if (indicator_ == nullptr) return;
  // The indicator reports itself disconnected as it leaves the host (and as it is disposed), which is not the
  // absence of a host: that report is not taken any more.
  if (connection_handler_ != 0) {
    g_signal_handler_disconnect(indicator_, connection_handler_);
    // Cleared so that a second call, such as the destructor's after an earlier hide, does not
    // disconnect the same handler twice.
    connection_handler_ = 0;
  }
  app_indicator_set_status(static_cast<AppIndicator*>(indicator_), APP_INDICATOR_STATUS_PASSIVE);
}

void GtkTray::set_title(const std::optional<std::string>& title) {
  if (indicator_ == nullptr) return;
  app_indicator_set_label(static_cast<AppIndicator*>(indicator_), title ? title->c_str() : "", "");
}

void GtkTray::set_check(const std::string& item_id, bool checked, bool enabled) {
  // An unknown id is ignored without an error.
  GtkWidget* w = item(item_id);
  if (w == nullptr) return;
  // For a plain item `checked` has no effect, and only the enabled state below is applied.
  if (GTK_IS_CHECK_MENU_ITEM(w)) {
    // Setting the mark activates the item: keep that from reaching the handler as a click.
    const gulong handler = item_data_.at(item_id)->activate_handler;
    g_signal_handler_block(w, handler);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), checked);
    g_signal_handler_unblock(w, handler);
  }
  gtk_widget_set_sensitive(w, enabled);
}

bool GtkTray::host_present() const {
  if (indicator_ == nullptr) return false;
  // GObject writes a `gboolean` through this pointer, which is as wide as an int, so a C++ `bool`
  // would be too small.
  gboolean connected = FALSE;
  g_object_get(indicator_, "connected", &connected, nullptr);
  return connected != FALSE;
}

// The returned widget belongs to the menu, so the pointer is good only while the menu exists.
GtkWidget* GtkTray::item(const std::string& id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace orvek::shell
