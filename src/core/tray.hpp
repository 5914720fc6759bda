#pragma once
// The tray menu and the global shortcuts: built once at the end of start-up.

#include <vector>

#include "src/core/app_state.hpp"

namespace orvek::app {

// Builds the tray icon with its menu; the shell's error when it cannot.
livecore::Result<void> build_tray(const App& app);
// Shows the main window and gives it the keyboard focus; failures are ignored.
void show_main_window(const App& app);
// A chosen tray menu item.
void on_tray_menu(const App& app, const std::string& item_id);

// The five shortcuts in registration order: S, Space, L, P, O (all with Super and Alt).
std::vector<shell::Shortcut> global_shortcuts();
// A pressed or released global shortcut.
void on_global_shortcut(const App& app, const shell::Shortcut& shortcut, shell::ShortcutState state);

}  // namespace orvek::app
