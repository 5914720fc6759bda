#include "src/app/tray.hpp"

#include "src/app/session.hpp"

namespace orvek::app {

// The menu and its actions are not built yet: the tray carries only the quit item.
livecore::Result<void> build_tray(const App& app) {
  shell::TrayConfig config;
  config.id = "main";
  config.tooltip = "Orvek";
  config.menu.push_back({shell::TrayEntry::Kind::Item, "quit", "Quit Orvek", true, false});
  std::weak_ptr<AppHandle> weak = app;
  return app->shell().create_tray(std::move(config), [weak](const std::string& id) {
    if (auto a = weak.lock()) on_tray_menu(a, id);
  });
}

void on_tray_menu(const App& app, const std::string& item_id) {
  if (item_id == "quit") quit_app(app);
}

std::vector<shell::Shortcut> global_shortcuts() {
  constexpr std::uint32_t mods = shell::kModSuper | shell::kModAlt;
  return {{mods, shell::kKeyS}, {mods, shell::kKeySpace}, {mods, shell::kKeyL}, {mods, shell::kKeyP},
          {mods, shell::kKeyO}};
}

// The shortcut actions are not built yet.
void on_global_shortcut(const App&, const shell::Shortcut&, shell::ShortcutState) {}

}  // namespace orvek::app
