#pragma once
// The desktop shell on GTK 3 and WebKitGTK 4.1: the three windows of the configuration, each a web view showing
// its page from the `orvek://localhost/` scheme (answered from the embedded asset table under the page policy),
// the injected page API with its bridge to the command handler and the granted shell operations, file dialogs,
// the tray and the global shortcuts.
//
// Made on the main thread, which later calls `run`. Every call from another thread is carried to the main loop
// (see shell.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/assets/asset_table.hpp"
#include "src/platform/url_opener.hpp"
#include "src/shell/shell.hpp"

namespace orvek::shell {

struct GtkShellOptions {
  // Test mode (`--e2e`): automation allowed and every view controllable by WebDriver.
  bool e2e = false;
  // The command line, for a restart.
  std::vector<std::string> argv;
  std::shared_ptr<platform::PathService> paths;              // default: XdgPathService
  std::shared_ptr<platform::UrlOpener> url_opener;           // default: XdgUrlOpener
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;  // default: XdgAutostart from the environment
  std::optional<assets::AssetTable> assets;                  // default: the embedded table
  // The check every page event passes (start-up gives the event bus's): a page's emit to a window is refused with
  // its error when the name does not pass. Without one, every such emit is refused.
  std::function<livecore::Result<void>(std::string_view event)> check_event;
};

class GtkShell final : public Shell {
 public:
  // Initialises GTK; fails with "cannot open display" when there is no display.
  static livecore::Result<std::unique_ptr<GtkShell>> create(GtkShellOptions options);
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  std::shared_ptr<platform::WindowLayer> windows() override;
  std::shared_ptr<platform::EventBroadcaster> broadcaster() override;
  std::shared_ptr<platform::PathService> paths() override;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login() override;
  livecore::Result<void> emit(std::string_view event, std::string payload_json) override;
  livecore::Result<void> emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  livecore::Result<void> create_tray(TrayConfig config, TrayHandler handler) override;
  livecore::Result<void> set_tray_title(std::optional<std::string> title) override;
  livecore::Result<void> set_tray_check(std::string_view item_id, bool checked, bool enabled) override;
  livecore::Result<void> hide_tray() override;
  livecore::Result<void> register_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) override;
  void open_dialog(OpenDialogOptions options, OpenDialogDone done) override;
  void save_dialog(SaveDialogOptions options, SaveDialogDone done) override;
  livecore::Result<void> open_url(std::string_view url) override;
  void set_command_handler(CommandHandler handler) override;
  void exit(int code) override;
  void restart() override;
  int run(SetupFn setup, RunEventFn on_event) override;

  struct Impl;

 private:
  explicit GtkShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvek::shell
