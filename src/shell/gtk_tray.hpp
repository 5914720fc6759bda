#pragma once
// The tray: a StatusNotifier item (libayatana-appindicator) with the menu of the configuration, the application
// icon, the tooltip as its title and the tray title as the label beside the icon. Without a tray host the item
// stays unseen; that is logged, not an error. Main thread only.

#include <gtk/gtk.h>

#include <map>
#include <optional>
#include <string>

#include "src/shell/shell.hpp"

namespace orvek::shell {

class GtkTray {
 public:
  GtkTray(TrayConfig config, TrayHandler handler);
  ~GtkTray();
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  void set_title(const std::optional<std::string>& title);
  void set_check(const std::string& item_id, bool checked, bool enabled);
  // Takes the item off the panel for good (the application is ending): from now on a host that goes away is no
  // news for the log.
  void hide();
  // Whether a tray host shows the item now (a StatusNotifierWatcher owns its name on the session bus).
  [[nodiscard]] bool host_present() const;

  // The menu as built (for tests: its items are activated as a click would).
  [[nodiscard]] GtkMenu* menu() const { return GTK_MENU(menu_); }
  [[nodiscard]] GtkWidget* item(const std::string& id) const;

 private:
  struct Item {
    GtkTray* tray;
    std::string id;
    gulong activate_handler = 0;
  };

  TrayHandler handler_;
  GtkWidget* menu_ = nullptr;
  void* indicator_ = nullptr;  // AppIndicator*
  gulong connection_handler_ = 0;
  std::string icon_dir_;
  std::map<std::string, GtkWidget*> items_;
  std::map<std::string, std::unique_ptr<Item>> item_data_;
};

}  // namespace orvek::shell
