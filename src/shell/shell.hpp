#pragma once
// The desktop shell as the application sees it: windows by label, page events, the tray, global shortcuts,
// file dialogs, opening addresses outside, exit and restart, and the event loop.
//
// Threads: `emit`, `emit_to`, the tray operations and window commands never block and may be called from any
// thread; they are carried out on the main loop in the order each thread made them, and their result says only
// whether they could be queued (or, on the main thread, whether they were carried out). Window queries made on
// another thread wait for the main loop's answer, so they are never made while an application lock is held.
// Callbacks the shell makes (setup, run events, tray items, shortcuts, dialogs) come on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"
#include "src/platform/autostart.hpp"
#include "src/platform/event_broadcast.hpp"
#include "src/platform/path_service.hpp"
#include "src/platform/window_layer.hpp"
#include "src/shell/invocation.hpp"

namespace orvek::shell {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kOverlayWindow = "overlay";
inline constexpr std::string_view kPrompterWindow = "prompter";

// ---- run events ----

struct RunEvent {
  enum class Kind {
    Ready,          // the loop has started and `setup` returned
    ExitRequested,  // something asked the loop to end (`exit`, last window closed); the default handling follows
    Exit,           // the loop is about to end; windows and tray still exist
  };
  Kind kind = Kind::Ready;
  int exit_code = 0;  // for ExitRequested and Exit
};

// ---- tray ----

struct TrayEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool checked = false;  // check items only
};

struct TrayConfig {
  std::string id;       // "main"
  std::string tooltip;  // "Orvek"
  std::vector<TrayEntry> menu;
  bool menu_on_left_click = true;
};

// Called on the main thread with the id of the chosen menu item.
using TrayHandler = std::function<void(const std::string& item_id)>;

// ---- global shortcuts ----

inline constexpr std::uint32_t kModAlt = 1;
inline constexpr std::uint32_t kModSuper = 8192;
// Key codes of the shortcut list.
inline constexpr std::uint32_t kKeyL = 30;
inline constexpr std::uint32_t kKeyO = 33;
inline constexpr std::uint32_t kKeyP = 34;
inline constexpr std::uint32_t kKeyS = 37;
inline constexpr std::uint32_t kKeySpace = 62;

struct Shortcut {
  std::uint32_t modifiers = 0;  // kMod* bits
  std::uint32_t key = 0;        // kKey* code
  // (modifier bits × 65536) + key code
  [[nodiscard]] std::uint32_t id() const { return modifiers * 65536u + key; }
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

enum class ShortcutState { Pressed, Released };

using ShortcutHandler = std::function<void(const Shortcut&, ShortcutState)>;

// ---- dialogs ----

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  bool multiple = false;
  std::vector<FileFilter> filters;
};

struct SaveDialogOptions {
  std::string default_path;
  std::vector<FileFilter> filters;
};

// None when the user cancelled.
using OpenDialogDone = std::function<void(std::optional<std::vector<std::string>>)>;
using SaveDialogDone = std::function<void(std::optional<std::string>)>;

// ---- the loop ----

class Shell;
// Runs once on the main thread after the loop has started and the configured windows exist. An error is fatal.
using SetupFn = std::function<livecore::Result<void>(Shell&)>;
using RunEventFn = std::function<void(Shell&, const RunEvent&)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Window operations for every window by label ("main", "overlay", "prompter"): show, hide, focus, position,
  // size, visibility and the rest of the window layer. Lives as long as the shell.
  virtual std::shared_ptr<platform::WindowLayer> windows() = 0;
  // `emit` to every window, as the libraries take it.
  virtual std::shared_ptr<platform::EventBroadcaster> broadcaster() = 0;
  // Where the application keeps its data; the shell's answer may be an error when it cannot tell.
  virtual std::shared_ptr<platform::PathService> paths() = 0;
  virtual std::shared_ptr<platform::LaunchAtLogin> launch_at_login() = 0;

  // A named event with its payload as JSON text ("null" for none), to every window or to one window.
  virtual livecore::Result<void> emit(std::string_view event, std::string payload_json) = 0;
  virtual livecore::Result<void> emit_to(std::string_view label, std::string_view event,
                                         std::string payload_json) = 0;

  // The tray icon with its menu; called once. Later calls change the title and the check items.
  virtual livecore::Result<void> create_tray(TrayConfig config, TrayHandler handler) = 0;
  // The text beside the tray icon; none removes it.
  virtual livecore::Result<void> set_tray_title(std::optional<std::string> title) = 0;
  virtual livecore::Result<void> set_tray_check(std::string_view item_id, bool checked, bool enabled) = 0;
  // Takes the tray icon off the panel for good, as the application is about to end (nothing when there is none).
  virtual livecore::Result<void> hide_tray() = 0;

  // Registers the shortcuts together with one handler. Fails as a whole when any cannot be registered.
  virtual livecore::Result<void> register_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) = 0;

  // Native file dialogs; `done` comes on the main thread.
  virtual void open_dialog(OpenDialogOptions options, OpenDialogDone done) = 0;
  virtual void save_dialog(SaveDialogOptions options, SaveDialogDone done) = 0;

  // Opens an address in the user's browser, outside the application.
  virtual livecore::Result<void> open_url(std::string_view url) = 0;

  // The handler of every named application command. Set before `run`.
  virtual void set_command_handler(CommandHandler handler) = 0;

  // Ends the loop: the Exit run event comes on the main thread, then the shell destroys windows and tray and
  // `run` returns the code. Never blocks; may be called from any thread.
  virtual void exit(int code) = 0;
  // As `exit(0)`, but after the clean-up the program is started anew in place of this process.
  virtual void restart() = 0;

  // Runs the loop on the calling (main) thread: `setup` once, then `on_event` for every run event. Returns the
  // exit code when the loop ends (a restart does not return).
  virtual int run(SetupFn setup, RunEventFn on_event) = 0;
};

}  // namespace orvek::shell
