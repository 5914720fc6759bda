#pragma once
// A shell without a display: every call is recorded, windows live in memory, and a test drives what a person
// or the desktop would (run events, tray items, shortcuts, dialog answers, command calls).
//
// The loop of `run` is a task queue on the calling thread. Triggers made while the loop runs are carried out on
// it (the caller waits); made while it does not run, they are carried out on the calling thread, which then
// stands for the main thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/page_grant.hpp"
#include "src/shell/shell.hpp"

namespace orvek::shell {

// Windows kept in memory: "main" shown and "overlay" and "prompter" hidden at start, on one 1920×1080 monitor
// whose work area leaves out a panel of 40 pixels along its bottom edge.
class HeadlessWindows final : public platform::WindowLayer {
 public:
  struct Window {
    bool visible = false;
    bool focused = false;
    bool resizable = true;
    bool always_on_top = false;
    bool all_workspaces = false;
    bool ignore_cursor_events = false;
    bool content_protection = false;
    platform::PhysicalPosition position;
    platform::PhysicalSize size{800, 600};
  };

  HeadlessWindows();
  [[nodiscard]] std::optional<Window> window(std::string_view label) const;

  bool has_window(std::string_view label) override;
  livecore::Result<void> show(std::string_view label) override;
  livecore::Result<void> hide(std::string_view label) override;
  livecore::Result<bool> is_visible(std::string_view label) override;
  livecore::Result<void> set_focus(std::string_view label) override;
  livecore::Result<void> set_resizable(std::string_view label, bool resizable) override;
  livecore::Result<void> set_always_on_top(std::string_view label, bool on) override;
  livecore::Result<void> set_visible_on_all_workspaces(std::string_view label, bool on) override;
  livecore::Result<void> set_ignore_cursor_events(std::string_view label, bool ignore) override;
  livecore::Result<void> set_content_protection(std::string_view label, bool on) override;
  livecore::Result<void> set_size(std::string_view label, platform::PhysicalSize size) override;
  livecore::Result<void> set_position(std::string_view label, platform::PhysicalPosition position) override;
  livecore::Result<platform::PhysicalPosition> outer_position(std::string_view label) override;
  livecore::Result<platform::PhysicalSize> outer_size(std::string_view label) override;
  livecore::Result<double> scale_factor(std::string_view label) override;
  livecore::Result<void> eval_script(std::string_view label, std::string_view script) override;
  livecore::Result<std::optional<platform::Monitor>> current_monitor(std::string_view label) override;
  livecore::Result<std::optional<platform::Monitor>> primary_monitor() override;
  livecore::Result<std::optional<platform::Monitor>> monitor_from_point(double x, double y) override;
  livecore::Result<std::vector<platform::Monitor>> monitors() override;
  livecore::Result<platform::CursorPosition> cursor_position() override;
  void on_visibility_change(std::function<void()> changed) override;
  // Runs at the start of every show, outside the windows' lock: a test holds a show there.
  void before_show(std::function<void(std::string_view label)> hook);

 private:
  template <class F>
  livecore::Result<void> change(std::string_view label, F&& f);
  void tell_visibility();

  mutable std::mutex mu_;
  std::map<std::string, Window, std::less<>> windows_;
  std::function<void()> visibility_listener_;
  std::function<void(std::string_view)> before_show_;
  platform::Monitor monitor_;
};

class HeadlessShell final : public Shell {
 public:
  struct Options {
    std::shared_ptr<platform::WindowLayer> windows;               // default: HeadlessWindows
    std::shared_ptr<platform::PathService> paths;                 // default: XdgPathService
    std::shared_ptr<platform::LaunchAtLogin> launch_at_login;     // default: XdgAutostart from the environment
  };

  // One emitted event; `target` is empty for an event to every window.
  struct Event {
    std::string target;
    std::string name;
    std::string payload;
  };

  // One command answer as the page would receive it.
  struct Answer {
    bool ok = false;
    std::string text;    // value JSON when ok, else the error text
    std::string thread{};  // the name of the thread that answered
  };

  HeadlessShell();
  explicit HeadlessShell(Options options);
  ~HeadlessShell() override;

  // ---- Shell ----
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

  // ---- what was done ----
  [[nodiscard]] std::vector<Event> events() const;
  // Payloads of one event name, in emit order (both to every window and to one).
  [[nodiscard]] std::vector<std::string> payloads(std::string_view name) const;
  void clear_events();
  [[nodiscard]] std::optional<TrayConfig> tray() const;  // with the check items as they are now
  // Every title set so far, in order (none: removed).
  [[nodiscard]] std::vector<std::optional<std::string>> tray_titles() const;
  [[nodiscard]] std::optional<std::string> tray_title() const;
  [[nodiscard]] bool tray_hidden() const;  // `hide_tray` was called
  [[nodiscard]] std::vector<Shortcut> shortcuts() const;
  [[nodiscard]] std::vector<std::string> opened_urls() const;
  [[nodiscard]] std::optional<int> exit_code() const;  // set once `exit` or `restart` was called
  [[nodiscard]] bool restart_requested() const;
  [[nodiscard]] bool running() const;
  // Every call of the interface as a short line ("emit state", "tray_title listening", "exit 0", …).
  [[nodiscard]] std::vector<std::string> calls() const;

  // ---- failures a test injects: the operation fails with the text (empty text: no failure) ----
  void fail_emit(std::string message);
  void fail_tray(std::string message);
  void fail_shortcuts(std::string message);
  void fail_open_url(std::string message);

  // ---- what a test drives ----
  void trigger_tray_item(const std::string& id);
  void trigger_shortcut(const Shortcut& shortcut, ShortcutState state = ShortcutState::Pressed);
  // Delivers a run event to the handler given to `run` (none outside `run` unless set here).
  void trigger_run_event(const RunEvent& event);
  void set_run_event_handler(RunEventFn on_event);
  // Answers of the next dialogs.
  void set_open_dialog_answer(std::optional<std::vector<std::string>> answer);
  void set_save_dialog_answer(std::optional<std::string> answer);
  // Calls the command handler as a page of `window` would; the future holds the answer (a broken promise when
  // the handler drops the answer handle unused).
  std::future<Answer> invoke(std::string command, std::string args_json = "{}", std::string window = "main");
  // The files the page now shown in `window` was given (by its dialogs or a drop); calls from it carry them.
  std::shared_ptr<PageGrants> page_grants(std::string_view window);
  // The window shows a new document, which has been given nothing.
  void reload_page(std::string_view window);
  // Runs `task` on the loop (or here, when the loop does not run) and waits for it.
  void run_on_main(const std::function<void()>& task);
  // Waits until the loop runs (or `timeout` passes).
  bool wait_running(std::chrono::milliseconds timeout);

 private:
  struct Record;
  class Broadcaster;

  void post(std::function<void()> task);

  std::shared_ptr<Record> rec_;
  std::shared_ptr<platform::WindowLayer> windows_;
  std::shared_ptr<platform::PathService> paths_;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login_;
  std::shared_ptr<Broadcaster> broadcaster_;
};

}  // namespace orvek::shell
