/*
 * Simulates a desktop shell in memory: windows are entries in a map with one monitor, while tray,
 * shortcut, dialog, URL and event requests go into a record that a test reads back or scripts. The
 * record and the window map each have their own mutex, and stored callbacks are copied out and
 * called unlocked so that they can call back in. run() performs setup, reports Ready, executes
 * queued tasks until an exit code is set, then reports ExitRequested and Exit. Triggers, dialog
 * answers and command invocations all pass through post(), which queues for that loop or calls
 * directly.
 */
#include "support/headless_shell.hpp"

#include <chrono>
#include <utility>

#include "livecore/thread_name.hpp"

namespace orvek::shell {

using livecore::Result;

// ---------------- HeadlessWindows ----------------

HeadlessWindows::HeadlessWindows() {
  // One monitor at scale 1.0 serves every window, so physical and logical pixels have the same
  // values here.
  monitor_.origin = {0, 0};
  monitor_.size = {1920, 1080};
  monitor_.scale = 1.0;
  // A panel of 40 pixels along the bottom edge.
  monitor_.work_origin = {0, 0};
  monitor_.work_size = {1920, 1040};
  Window main;
  main.visible = true;
  windows_.emplace(std::string(kMainWindow), main);
  // One value is copied into both entries below, so the overlay and the prompter start with the
  // same size and flags but change independently afterwards.
  Window overlay;
  overlay.size = {520, 260};
  windows_.emplace(std::string(kOverlayWindow), overlay);
  windows_.emplace(std::string(kPrompterWindow), overlay);
}

// Returns a copy taken under the lock, so the caller can read it freely, but it does not follow
// later changes. An unknown label gives an empty optional.
std::optional<HeadlessWindows::Window> HeadlessWindows::window(std::string_view label) const {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

// Shared path of the setters: finds the window and runs f on it with mu_ held, so f should do no
// more than edit the window it is given. For an unknown label f is not called and the result is an
// error.
template <class F>
Result<void> HeadlessWindows::change(std::string_view label, F&& f) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return livecore::fail(std::string(platform::kWindowNotFound));
  f(it->second);
  return {};
}

bool HeadlessWindows::has_window(std::string_view label) {
  std::lock_guard lock(mu_);
  return windows_.find(label) != windows_.end();
}
Result<void> HeadlessWindows::show(std::string_view label) {
  std::function<void(std::string_view)> hook;
  {
    // The hook is copied out and called without the lock, so it can query or change windows
    // itself.
    std::lock_guard lock(mu_);
    hook = before_show_;
  }
  // Runs while the window still has its old visibility, and also for a label that turns out to be
  // unknown, since the lookup happens only in change().
  if (hook) hook(label);
  auto r = change(label, [](Window& w) { w.visible = true; });
  // Called after change() has released the lock, so the listener already sees the new state. It is
  // told even when the label was unknown or the window already visible, and gets no label, so it
  // has to read the state itself.
  tell_visibility();
  return r;
}
Result<void> HeadlessWindows::hide(std::string_view label) {
  auto r = change(label, [](Window& w) {
    w.visible = false;
    // A hidden window gives up the focus; showing it again does not bring the focus back.
    w.focused = false;
  });
  tell_visibility();
  return r;
}
void HeadlessWindows::before_show(std::function<void(std::string_view label)> hook) {
  std::lock_guard lock(mu_);
  before_show_ = std::move(hook);
}
void HeadlessWindows::on_visibility_change(std::function<void()> changed) {
  std::lock_guard lock(mu_);
  visibility_listener_ = std::move(changed);
}
void HeadlessWindows::tell_visibility() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mu_);
    listener = visibility_listener_;
  }
  if (listener) listener();
}
Result<bool> HeadlessWindows::is_visible(std::string_view label) {
  auto w = window(label);
  if (!w) return livecore::fail(std::string(platform::kWindowNotFound));
  return w->visible;
}
Result<void> HeadlessWindows::set_focus(std::string_view label) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return livecore::fail(std::string(platform::kWindowNotFound));
  // At most one window has the focus, so all are cleared before the target is set. The lookup
  // comes first so that an unknown label leaves the present focus alone.
  for (auto& [name, w] : windows_) w.focused = false;
  it->second.focused = true;
  return {};
}
Result<void> HeadlessWindows::set_resizable(std::string_view label, bool resizable) {
  return change(label, [&](Window& w) { w.resizable = resizable; });
}
Result<void> HeadlessWindows::set_always_on_top(std::string_view label, bool on) {
  return change(label, [&](Window& w) { w.always_on_top = on; });
}
Result<void> HeadlessWindows::set_visible_on_all_workspaces(std::string_view label, bool on) {
  return change(label, [&](Window& w) { w.all_workspaces = on; });
}
Result<void> HeadlessWindows::set_ignore_cursor_events(std::string_view label, bool ignore) {
  return change(label, [&](Window& w) { w.ignore_cursor_events = ignore; });
}
Result<void> HeadlessWindows::set_content_protection(std::string_view label, bool on) {
  // Turning protection on cannot succeed here: a known window reports that capture exclusion is
  // unavailable, and an unknown one reports the missing window first. Turning it off succeeds for
  // a known window.
  if (on) {
    if (!has_window(label)) return livecore::fail(std::string(platform::kWindowNotFound));
    return livecore::fail(std::string(platform::kCaptureExclusionUnavailable));
  }
  return change(label, [](Window& w) { w.content_protection = false; });
}
Result<void> HeadlessWindows::set_size(std::string_view label, platform::PhysicalSize size) {
  return change(label, [&](Window& w) { w.size = size; });
}
Result<void> HeadlessWindows::set_position(std::string_view label, platform::PhysicalPosition position) {
  return change(label, [&](Window& w) { w.position = position; });
}
Result<platform::PhysicalPosition> HeadlessWindows::outer_position(std::string_view label) {
  auto w = window(label);
  if (!w) return livecore::fail(std::string(platform::kWindowNotFound));
  return w->position;
}
Result<platform::PhysicalSize> HeadlessWindows::outer_size(std::string_view label) {
  auto w = window(label);
  if (!w) return livecore::fail(std::string(platform::kWindowNotFound));
  return w->size;
}
Result<double> HeadlessWindows::scale_factor(std::string_view label) {
  if (!has_window(label)) return livecore::fail(std::string(platform::kWindowNotFound));
  return monitor_.scale;
}
Result<void> HeadlessWindows::eval_script(std::string_view label, std::string_view) {
  // The script is dropped without being run; the empty change only checks that the label exists.
  return change(label, [](Window&) {});
}
Result<std::optional<platform::Monitor>> HeadlessWindows::current_monitor(std::string_view label) {
  if (!has_window(label)) return livecore::fail(std::string(platform::kWindowNotFound));
  return std::optional<platform::Monitor>(monitor_);
}
Result<std::optional<platform::Monitor>> HeadlessWindows::primary_monitor() {
  return std::optional<platform::Monitor>(monitor_);
}
Result<std::optional<platform::Monitor>> HeadlessWindows::monitor_from_point(double x, double y) {
  if (monitor_.contains(x, y)) return std::optional<platform::Monitor>(monitor_);
  // A point outside the monitor is a successful answer with no monitor in it, not an error.
  return std::optional<platform::Monitor>();
}
Result<std::vector<platform::Monitor>> HeadlessWindows::monitors() { return std::vector<platform::Monitor>{monitor_}; }
Result<platform::CursorPosition> HeadlessWindows::cursor_position() { return platform::CursorPosition{}; }

// ---------------- HeadlessShell ----------------

struct HeadlessShell::Record {
  // Guards all the fields below. cv is notified when a task is queued, an exit code is set or
  // running changes.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  std::vector<std::string> calls;
  std::optional<TrayConfig> tray;
  TrayHandler tray_handler;
  bool tray_hidden = false;
  std::vector<std::optional<std::string>> titles;
  std::vector<Shortcut> shortcuts;
  ShortcutHandler shortcut_handler;
  std::vector<std::string> urls;
  CommandHandler command_handler;
  RunEventFn run_event_handler;
  // Dialog answers stay in place for every later dialog until replaced; while unset, the callback
  // receives an empty optional.
  std::optional<std::vector<std::string>> open_answer;
  std::optional<std::string> save_answer;
  std::optional<int> exit_code;
  bool restart = false;
  bool running = false;
  // The thread that called run(); post() compares against it to decide whether a task may run
  // directly.
  std::thread::id loop_thread;
  std::deque<std::function<void()>> tasks;
  // Scripted error messages. While one is not empty, the calls that check it fail with that text;
  // setting it back to empty ends the failure.
  std::string emit_failure, tray_failure, shortcut_failure, url_failure;
  std::map<std::string, std::shared_ptr<PageGrants>, std::less<>> grants;  // of each window's page now shown
};

// Passes broadcasts on to the shell through a non-owning pointer, so emit must not be called on a
// broadcaster that outlives its shell.
class HeadlessShell::Broadcaster final : public platform::EventBroadcaster {
 public:
  explicit Broadcaster(HeadlessShell* shell) : shell_(shell) {}
  Result<void> emit(std::string_view event, std::string payload_json) override {
    return shell_->emit(event, std::move(payload_json));
  }

 private:
  HeadlessShell* shell_;
};

HeadlessShell::HeadlessShell() : HeadlessShell(Options{}) {}

HeadlessShell::HeadlessShell(Options options)
    : rec_(std::make_shared<Record>()),
      windows_(std::move(options.windows)),
      paths_(std::move(options.paths)),
      launch_at_login_(std::move(options.launch_at_login)) {
  if (!windows_) windows_ = std::make_shared<HeadlessWindows>();
  if (!paths_) paths_ = std::make_shared<platform::XdgPathService>();
  if (!launch_at_login_) {
    auto autostart = platform::XdgAutostart::from_environment();
    // When the environment yields no autostart location, launch_at_login_ stays null, so users of
    // launch_at_login() have to allow for that.
    if (autostart) launch_at_login_ = std::make_shared<platform::XdgAutostart>(std::move(*autostart));
  }
  broadcaster_ = std::make_shared<Broadcaster>(this);
}

HeadlessShell::~HeadlessShell() = default;

std::shared_ptr<platform::WindowLayer> HeadlessShell::windows() { return windows_; }
std::shared_ptr<platform::EventBroadcaster> HeadlessShell::broadcaster() { return broadcaster_; }
std::shared_ptr<platform::PathService> HeadlessShell::paths() { return paths_; }
std::shared_ptr<platform::LaunchAtLogin> HeadlessShell::launch_at_login() { return launch_at_login_; }

Result<void> HeadlessShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(rec_->mu);
  // Logged before the failure check, here and in the other requests that can be made to fail:
  // calls() shows attempts, while events() holds only what went through.
  rec_->calls.push_back("emit " + std::string(event));
  if (!rec_->emit_failure.empty()) return livecore::fail(rec_->emit_failure);
  // An empty label marks a broadcast; emit_to stores the target window's label instead.
  rec_->events.push_back({"", std::string(event), std::move(payload_json)});
  return {};
}

Result<void> HeadlessShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("emit_to " + std::string(label) + " " + std::string(event));
  if (!rec_->emit_failure.empty()) return livecore::fail(rec_->emit_failure);
  // With HeadlessWindows this takes the window mutex while the record's mutex is held. Code
  // holding the window mutex must therefore not call into the shell, or two threads could block
  // each other.
  if (!windows_->has_window(label)) return livecore::fail(std::string(platform::kWindowNotFound));
  rec_->events.push_back({std::string(label), std::string(event), std::move(payload_json)});
  return {};
}

Result<void> HeadlessShell::create_tray(TrayConfig config, TrayHandler handler) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("create_tray " + config.id);
  if (!rec_->tray_failure.empty()) return livecore::fail(rec_->tray_failure);
  rec_->tray = std::move(config);
  rec_->tray_handler = std::move(handler);
  return {};
}

Result<void> HeadlessShell::set_tray_title(std::optional<std::string> title) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("tray_title " + title.value_or("<none>"));
  if (!rec_->tray_failure.empty()) return livecore::fail(rec_->tray_failure);
  // An empty title is recorded too, so clearing the title appears as its own entry in
  // tray_titles().
  rec_->titles.push_back(std::move(title));
  return {};
}

Result<void> HeadlessShell::set_tray_check(std::string_view item_id, bool checked, bool enabled) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("tray_check " + std::string(item_id) + (checked ? " checked" : " unchecked") +
                        (enabled ? " enabled" : " disabled"));
  if (!rec_->tray_failure.empty()) return livecore::fail(rec_->tray_failure);
  if (!rec_->tray) return livecore::fail("no tray");
  // Edits the stored configuration in place, so tray() returns the new state. Only entries of kind
  // Check are considered; an id belonging to another kind of entry ends in the error below.
  for (auto& entry : rec_->tray->menu) {
    if (entry.kind == TrayEntry::Kind::Check && entry.id == item_id) {
      entry.checked = checked;
      entry.enabled = enabled;
      return {};
    }
  }
  return livecore::fail("no tray item " + std::string(item_id));
}

Result<void> HeadlessShell::hide_tray() {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("hide_tray");
  rec_->tray_hidden = true;
  return {};
}

Result<void> HeadlessShell::register_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("register_shortcuts " + std::to_string(shortcuts.size()));
  if (!rec_->shortcut_failure.empty()) return livecore::fail(rec_->shortcut_failure);
  // Shortcuts add up over calls while the handler is replaced: registering two and then three
  // leaves five in the list, all served by the latest handler.
  for (auto& s : shortcuts) rec_->shortcuts.push_back(s);
  rec_->shortcut_handler = std::move(handler);
  return {};
}

void HeadlessShell::open_dialog(OpenDialogOptions, OpenDialogDone done) {
  // The answer is fixed when the dialog is opened, not when the callback runs. The lock must end
  // before post(), which takes the same non-recursive mutex. When post() runs the task directly,
  // done is called before open_dialog returns.
  std::optional<std::vector<std::string>> answer;
  {
    std::lock_guard lock(rec_->mu);
    rec_->calls.push_back("open_dialog");
    answer = rec_->open_answer;
  }
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

void HeadlessShell::save_dialog(SaveDialogOptions, SaveDialogDone done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(rec_->mu);
    rec_->calls.push_back("save_dialog");
    answer = rec_->save_answer;
  }
  post([done = std::move(done), answer = std::move(answer)] { done(answer); });
}

Result<void> HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("open_url " + std::string(url));
  if (!rec_->url_failure.empty()) return livecore::fail(rec_->url_failure);
  rec_->urls.emplace_back(url);
  return {};
}

void HeadlessShell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(rec_->mu);
  rec_->command_handler = std::move(handler);
}

void HeadlessShell::exit(int code) {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("exit " + std::to_string(code));
  // The first code wins: exit(3) followed by exit(0) leaves 3, and run() returns 3.
  if (!rec_->exit_code) rec_->exit_code = code;
  rec_->cv.notify_all();
}

void HeadlessShell::restart() {
  std::lock_guard lock(rec_->mu);
  rec_->calls.push_back("restart");
  rec_->restart = true;
  // A restart ends the loop with code 0 unless an exit code was already set, which it keeps.
  if (!rec_->exit_code) rec_->exit_code = 0;
  rec_->cv.notify_all();
}

int HeadlessShell::run(SetupFn setup, RunEventFn on_event) {
  {
    std::lock_guard lock(rec_->mu);
    // This stored copy serves trigger_run_event(). The loop reports its own events through
    // on_event, so replacing the stored handler does not affect Ready, ExitRequested or Exit.
    rec_->run_event_handler = on_event;
    rec_->loop_thread = std::this_thread::get_id();
  }
  if (setup) {
    // Setup runs on this thread while running is still false, so whatever it posts is executed at
    // once. If it fails, run() returns 1 without reporting any event.
    auto ok = setup(*this);
    if (!ok) {
      std::lock_guard lock(rec_->mu);
      rec_->calls.push_back("setup failed " + ok.error().message);
      rec_->run_event_handler = nullptr;
      return 1;
    }
  }
  {
    std::lock_guard lock(rec_->mu);
    // Set before Ready is reported, so wait_running() can return while the Ready handler is still
    // at work; tasks from other threads queue up meanwhile.
    rec_->running = true;
    rec_->cv.notify_all();
  }
  if (on_event) on_event(*this, RunEvent{RunEvent::Kind::Ready, 0});
  int code = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(rec_->mu);
      rec_->cv.wait(lock, [&] { return !rec_->tasks.empty() || rec_->exit_code.has_value(); });
      // Tasks go before the exit code, so everything already queued still runs: with two tasks
      // waiting when exit(0) is called, both finish before the loop ends.
      if (!rec_->tasks.empty()) {
        task = std::move(rec_->tasks.front());
        rec_->tasks.pop_front();
      } else {
        code = *rec_->exit_code;
        break;
      }
    }
    // Run without the lock, because tasks call back into the shell, and other threads must be able
    // to queue more.
    task();
  }
  if (on_event) {
    on_event(*this, RunEvent{RunEvent::Kind::ExitRequested, code});
    on_event(*this, RunEvent{RunEvent::Kind::Exit, code});
  }
  // Other threads may still have queued tasks while the exit events were handled. Clearing running
  // and taking the queue under one lock leaves none behind: a later post() runs its task itself,
  // and those taken here run below. A dropped task would leave its run_on_main() caller waiting
  // forever.
  std::deque<std::function<void()>> left;
  {
    std::lock_guard lock(rec_->mu);
    rec_->running = false;
    rec_->run_event_handler = nullptr;  // what it captured is released with the loop
    left.swap(rec_->tasks);
    rec_->cv.notify_all();
  }
  for (auto& task : left) task();
  return code;
}

std::vector<HeadlessShell::Event> HeadlessShell::events() const {
  std::lock_guard lock(rec_->mu);
  return rec_->events;
}

std::vector<std::string> HeadlessShell::payloads(std::string_view name) const {
  std::lock_guard lock(rec_->mu);
  std::vector<std::string> out;
  for (const auto& e : rec_->events) {
    // Matches on the event name only, so broadcasts and events sent to a single window come back
    // together, in the order they were emitted.
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

void HeadlessShell::clear_events() {
  std::lock_guard lock(rec_->mu);
  // Forgets the events only; the log returned by calls() keeps its emit entries.
  rec_->events.clear();
}

std::optional<TrayConfig> HeadlessShell::tray() const {
  std::lock_guard lock(rec_->mu);
  return rec_->tray;
}

std::vector<std::optional<std::string>> HeadlessShell::tray_titles() const {
  std::lock_guard lock(rec_->mu);
  return rec_->titles;
}

std::optional<std::string> HeadlessShell::tray_title() const {
  std::lock_guard lock(rec_->mu);
  // An empty result means either that no title was ever set or that the last one set was empty;
  // tray_titles() tells the two apart.
  if (rec_->titles.empty()) return std::nullopt;
  return rec_->titles.back();
}

bool HeadlessShell::tray_hidden() const {
  std::lock_guard lock(rec_->mu);
  return rec_->tray_hidden;
}

std::vector<Shortcut> HeadlessShell::shortcuts() const {
  std::lock_guard lock(rec_->mu);
  return rec_->shortcuts;
}

std::vector<std::string> HeadlessShell::opened_urls() const {
  std::lock_guard lock(rec_->mu);
  return rec_->urls;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(rec_->mu);
  return rec_->exit_code;
}

bool HeadlessShell::restart_requested() const {
  std::lock_guard lock(rec_->mu);
  return rec_->restart;
}

bool HeadlessShell::running() const {
  std::lock_guard lock(rec_->mu);
  return rec_->running;
}

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard lock(rec_->mu);
  return rec_->calls;
}

void HeadlessShell::fail_emit(std::string message) {
  std::lock_guard lock(rec_->mu);
  rec_->emit_failure = std::move(message);
}
void HeadlessShell::fail_tray(std::string message) {
  std::lock_guard lock(rec_->mu);
  // Applies to creating the tray, setting its title and changing a check item; hide_tray()
  // succeeds regardless.
  rec_->tray_failure = std::move(message);
}
void HeadlessShell::fail_shortcuts(std::string message) {
  std::lock_guard lock(rec_->mu);
  rec_->shortcut_failure = std::move(message);
}
void HeadlessShell::fail_open_url(std::string message) {
  std::lock_guard lock(rec_->mu);
  rec_->url_failure = std::move(message);
}

void HeadlessShell::post(std::function<void()> task) {
  {
    std::lock_guard lock(rec_->mu);
    // Queues only for a running loop on another thread. On the loop's own thread the task runs at
    // once, as a run_on_main() there would otherwise wait for itself; with no loop running it runs
    // on the caller's thread, so handlers can be tested without run().
    if (rec_->running && std::this_thread::get_id() != rec_->loop_thread) {
      rec_->tasks.push_back(std::move(task));
      rec_->cv.notify_all();
      return;
    }
  }
  task();
}

void HeadlessShell::run_on_main(const std::function<void()>& task) {
  // The promise is shared with the task so that it survives even if the waiter wakes and returns
  // while set_value is still finishing.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // Capturing the task by reference holds because this function does not return before the task
  // has run.
  post([&task, done] {
    task();
    done->set_value();
  });
  finished.wait();
}

bool HeadlessShell::wait_running(std::chrono::milliseconds timeout) {
  std::unique_lock lock(rec_->mu);
  // Tests the current state, so it returns at once when the loop already runs, and false when the
  // timeout passes first.
  return rec_->cv.wait_for(lock, timeout, [&] { return rec_->running; });
}

void HeadlessShell::trigger_tray_item(const std::string& id) {
  TrayHandler handler;
  {
    std::lock_guard lock(rec_->mu);
    handler = rec_->tray_handler;
  }
  // Returns only after the handler has finished. The id is passed on without being looked up in
  // the menu, and nothing happens before a tray was created with a handler.
  if (handler) run_on_main([&] { handler(id); });
}

void HeadlessShell::trigger_shortcut(const Shortcut& shortcut, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(rec_->mu);
    handler = rec_->shortcut_handler;
  }
  // The shortcut is not compared with the registered ones; the handler receives whatever the test
  // passes.
  if (handler) run_on_main([&] { handler(shortcut, state); });
}

void HeadlessShell::set_run_event_handler(RunEventFn on_event) {
  std::lock_guard lock(rec_->mu);
  rec_->run_event_handler = std::move(on_event);
}

void HeadlessShell::trigger_run_event(const RunEvent& event) {
  RunEventFn handler;
  {
    std::lock_guard lock(rec_->mu);
    // run() clears this handler when it ends, so a later trigger does nothing unless
    // set_run_event_handler() installs one again.
    handler = rec_->run_event_handler;
  }
  if (handler) run_on_main([&] { handler(*this, event); });
}

void HeadlessShell::set_open_dialog_answer(std::optional<std::vector<std::string>> answer) {
  std::lock_guard lock(rec_->mu);
  rec_->open_answer = std::move(answer);
}

void HeadlessShell::set_save_dialog_answer(std::optional<std::string> answer) {
  std::lock_guard lock(rec_->mu);
  rec_->save_answer = std::move(answer);
}

std::future<HeadlessShell::Answer> HeadlessShell::invoke(std::string command, std::string args_json,
                                                         std::string window) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandHandler handler;
  {
    std::lock_guard lock(rec_->mu);
    rec_->calls.push_back("invoke " + command);
    handler = rec_->command_handler;
  }
  if (!handler) {
    // Without a command handler the future is ready at once, holding a failed answer rather than
    // an exception.
    promise->set_value(Answer{false, command_not_found(command)});
    return future;
  }
  // Looked up before window is moved into the invocation. The call keeps the grants of the page
  // shown now, even if reload_page() runs before the handler does.
  auto grants = page_grants(window);
  // The promise is kept by the answer handle only, so an unused handle breaks it.
  auto reply = std::make_shared<Reply>([promise](bool ok, std::string text) {
    // Also records the name of the thread that gave the answer, so a test can see where a command
    // was completed.
    promise->set_value(Answer{ok, std::move(text), livecore::current_thread_name()});
  });
  // Gives up this function's own reference before post(), which may run the handler directly, so
  // that dropping the handle unanswered breaks the promise right then.
  promise.reset();
  Invocation call{std::move(command), std::move(args_json), std::move(window), std::move(reply), std::move(grants)};
  // The closure is mutable because it moves its call into the handler; it can therefore be run
  // only once.
  post([handler, call = std::move(call)]() mutable { handler(std::move(call)); });
  return future;
}

std::shared_ptr<PageGrants> HeadlessShell::page_grants(std::string_view window) {
  std::lock_guard lock(rec_->mu);
  // The first request for a window creates its grants; later ones share the same object until the
  // page is reloaded.
  auto& grants = rec_->grants[std::string(window)];
  if (!grants) grants = std::make_shared<PageGrants>();
  return grants;
}

void HeadlessShell::reload_page(std::string_view window) {
  std::lock_guard lock(rec_->mu);
  // Installs a new object instead of emptying the old one, so invocations already made keep the
  // grants they hold and only later ones start afresh.
  rec_->grants[std::string(window)] = std::make_shared<PageGrants>();
}

}  // namespace orvek::shell
