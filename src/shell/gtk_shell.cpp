// The GTK shell's public interface: `create` and the calls the application makes, each carried out on the main
// thread (directly there, else through the main-loop queue). The roles behind it are listed in gtk_shell_impl.hpp.

#include "src/shell/gtk_shell.hpp"

#include "livecore/log.hpp"
#include "src/platform/autostart.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/shell/gtk_dialogs.hpp"
#include "src/shell/gtk_shell_impl.hpp"
#include "src/shell/page_painting.hpp"

namespace orvek::shell {

namespace {

// The shell's broadcaster, for the libraries that send page events without knowing the shell: every event goes
// to every page, for as long as the shell lasts.
class Broadcaster final : public platform::EventBroadcaster {
 public:
  // Holds the shell state weakly: that state owns this broadcaster, so a shared pointer back would
  // form a cycle and neither would be freed.
  explicit Broadcaster(std::weak_ptr<GtkShell::Impl> impl) : impl_(std::move(impl)) {}
  livecore::Result<void> emit(std::string_view event, std::string payload_json) override {
    // The lock keeps the state alive for the length of the call. A library may hold the
    // broadcaster longer than the shell lasts and then gets an error here.
    auto impl = impl_.lock();
    if (!impl) return livecore::fail("the shell has ended");
    return impl->emit(std::string(event), std::move(payload_json), std::nullopt);
  }

 private:
  std::weak_ptr<GtkShell::Impl> impl_;
};

}  // namespace

// The calling thread becomes the shell's main thread: `Impl` records the current thread as it is
// constructed, and `on_main` compares with that record.
livecore::Result<std::unique_ptr<GtkShell>> GtkShell::create(GtkShellOptions options) {
  // The program's class name matches the desktop entry, so the desktop pairs the windows with it.
  g_set_prgname(std::string(platform::kAppIdentifier).c_str());
  g_set_application_name(std::string(kProductName).c_str());
  // Unlike `gtk_init`, this returns false without a display instead of ending the process, so the
  // caller receives an error it can report.
  if (!gtk_init_check(nullptr, nullptr)) return livecore::fail("cannot open display");
  if (pages_painted_by_cpu())
    livecore::log::info(kShellLog, "pages painted by the CPU", {{"variable", kCpuPaintingVariable}});
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->render_node = has_render_node();
  if (!impl->options.paths) impl->options.paths = std::make_shared<platform::XdgPathService>();
  if (!impl->options.url_opener) impl->options.url_opener = std::make_shared<platform::XdgUrlOpener>();
  if (!impl->options.launch_at_login) {
    // When the environment yields no autostart, the service stays null and `launch_at_login()`
    // returns null; the shell is created all the same.
    if (auto autostart = platform::XdgAutostart::from_environment(); autostart) {
      impl->options.launch_at_login = std::make_shared<platform::XdgAutostart>(std::move(*autostart));
    }
  }
  impl->assets = std::make_unique<assets::AssetProvider>(impl->options.assets ? *impl->options.assets
                                                                              : assets::embedded_asset_table());
  impl->layer = std::make_shared<platform::GtkWindowLayer>();
  impl->broadcaster = std::make_shared<Broadcaster>(impl);
  // The constructor is private, so `std::make_unique` cannot reach it.
  auto shell = std::unique_ptr<GtkShell>(new GtkShell(impl));
  // A plain pointer back to the shell, good only while the shell lives. The state can last longer,
  // because queued tasks hold it by shared pointer.
  impl->owner = shell.get();
  return shell;
}

GtkShell::GtkShell(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Only marks the end, under the mutex that guards the queue, so that threads still holding the
// state have their later posts refused.
GtkShell::~GtkShell() {
  std::lock_guard lock(impl_->mu);
  impl_->closed = true;
}

std::shared_ptr<platform::WindowLayer> GtkShell::windows() { return impl_->layer; }
std::shared_ptr<platform::EventBroadcaster> GtkShell::broadcaster() { return impl_->broadcaster; }
std::shared_ptr<platform::PathService> GtkShell::paths() { return impl_->options.paths; }
std::shared_ptr<platform::LaunchAtLogin> GtkShell::launch_at_login() { return impl_->options.launch_at_login; }

livecore::Result<void> GtkShell::emit(std::string_view event, std::string payload_json) {
  return impl_->emit(std::string(event), std::move(payload_json), std::nullopt);
}

// The label and the event name are copied into strings, so the caller's views need not outlast the
// call. A label limits delivery to one target, where `emit` passes none and reaches every page.
livecore::Result<void> GtkShell::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  return impl_->emit(std::string(event), std::move(payload_json), std::string(label));
}

// A call from another thread is refused, not queued, because the tray's constructor creates GTK
// widgets at once.
livecore::Result<void> GtkShell::create_tray(TrayConfig config, TrayHandler handler) {
  if (!impl_->on_main()) return livecore::fail("the tray is built on the main thread");
  impl_->tray = std::make_unique<GtkTray>(std::move(config), std::move(handler));
  return {};
}

namespace {

// Carries the task out at once on the main thread; from another thread it is queued there.
livecore::Result<void> on_main_loop(GtkShell::Impl& impl, std::function<void()> task) {
  // On the main thread the change is made before the return. From elsewhere, success means only
  // that the task was queued.
  if (impl.on_main()) {
    task();
    return {};
  }
  if (!impl.post(std::move(task))) return livecore::fail("the shell has ended");
  return {};
}

}  // namespace

// The tray is looked up when the task runs, not when it is queued. Without a tray the call does
// nothing and still succeeds.
livecore::Result<void> GtkShell::set_tray_title(std::optional<std::string> title) {
  return on_main_loop(*impl_, [impl = impl_, title = std::move(title)] {
    if (impl->tray) impl->tray->set_title(title);
  });
}

livecore::Result<void> GtkShell::set_tray_check(std::string_view item_id, bool checked, bool enabled) {
  // The id is copied, since the view may point to text that is gone by the time the main loop runs
  // the task.
  return on_main_loop(*impl_, [impl = impl_, id = std::string(item_id), checked, enabled] {
    if (impl->tray) impl->tray->set_check(id, checked, enabled);
  });
}

livecore::Result<void> GtkShell::hide_tray() {
  return on_main_loop(*impl_, [impl = impl_] {
    if (impl->tray) impl->tray->hide();
  });
}

// Success does not mean that every shortcut works: the constructor logs and skips those it cannot
// grab, and no error comes back here.
livecore::Result<void> GtkShell::register_shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) {
  if (!impl_->on_main()) return livecore::fail("shortcuts are registered on the main thread");
  impl_->shortcuts = std::make_unique<X11Shortcuts>(std::move(shortcuts), std::move(handler));
  return {};
}

// Posted even from the main thread, so the dialog opens from the main loop and not inside the
// caller. The lambda is mutable because it moves the options and the callback out when it runs.
void GtkShell::open_dialog(OpenDialogOptions options, OpenDialogDone done) {
  impl_->post([impl = impl_, options = std::move(options), done = std::move(done)]() mutable {
    // Looked up inside the task, as the main window may have gone since the call. Without it the
    // dialog opens with no parent.
    auto* main = impl->find(kMainWindow);
    show_open_dialog(main ? GTK_WINDOW(main->window) : nullptr, std::move(options), std::move(done));
  });
}

void GtkShell::save_dialog(SaveDialogOptions options, SaveDialogDone done) {
  impl_->post([impl = impl_, options = std::move(options), done = std::move(done)]() mutable {
    auto* main = impl->find(kMainWindow);
    show_save_dialog(main ? GTK_WINDOW(main->window) : nullptr, std::move(options), std::move(done));
  });
}

livecore::Result<void> GtkShell::open_url(std::string_view url) { return impl_->options.url_opener->open_url(url); }

void GtkShell::set_command_handler(CommandHandler handler) { impl_->command_handler = std::move(handler); }

void GtkShell::exit(int code) { impl_->request_exit(code, false); }

// A restart is an exit with code 0 and the restart flag set, so both share one way out.
void GtkShell::restart() { impl_->request_exit(0, true); }

}  // namespace orvek::shell
