// The main loop of the GTK shell: the queue that carries calls from other threads onto it, its start (the setup
// and the ready event) and its end (the exit events, the clean-up, and a restart by executing the program anew).

#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "livecore/log.hpp"
#include "src/shell/gtk_shell_impl.hpp"

namespace orvek::shell {

gboolean GtkShell::Impl::drain(gpointer data) {
  auto impl = static_cast<std::weak_ptr<Impl>*>(data)->lock();
  if (!impl) return G_SOURCE_REMOVE;
  std::deque<std::function<void()>> now;
  {
    std::lock_guard lock(impl->mu);
    now.swap(impl->tasks);
    impl->wake_pending = false;
  }
  for (auto& t : now) impl->task_guard.pass(t);
  return G_SOURCE_REMOVE;
}

bool GtkShell::Impl::post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    tasks.push_back(std::move(task));
    if (!wake_pending) wake = wake_pending = true;
  }
  if (wake) {
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, new std::weak_ptr<Impl>(weak_from_this()),
                    [](gpointer p) { delete static_cast<std::weak_ptr<Impl>*>(p); });
  }
  return true;
}

void GtkShell::Impl::request_exit(int code, bool restart) {
  post([self = shared_from_this(), code, restart] { self->finish(code, restart); });
}

void GtkShell::Impl::finish(int code, bool restart) {
  if (exiting) return;
  exiting = true;
  exit_code = code;
  restart_requested = restart;
  // The loop ends whatever the exit events' handlers do.
  if (on_event) {
    (void)livecore::run_guarded("exit event", [&] { on_event(*owner, RunEvent{RunEvent::Kind::ExitRequested, code}); });
    (void)livecore::run_guarded("exit event", [&] { on_event(*owner, RunEvent{RunEvent::Kind::Exit, code}); });
  }
  teardown();
  gtk_main_quit();
}

void GtkShell::Impl::teardown() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  shortcuts.reset();
  tray.reset();
  layer->close();
  std::vector<GtkWidget*> windows;
  for (auto& [label, v] : views) windows.push_back(v->window);
  for (auto* w : windows) gtk_widget_destroy(w);
}

void GtkShell::Impl::exec_again() {
  const char* appimage = std::getenv("APPIMAGE");
  std::string program = appimage != nullptr && *appimage != '\0' ? appimage : "/proc/self/exe";
  if (program == "/proc/self/exe") {
    // The file itself while it is still there, so the new process keeps the program's name.
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(program, ec);
    if (!ec && std::filesystem::exists(target, ec)) program = target.string();
  }
  std::vector<std::string> args = options.argv;
  if (args.empty()) args.push_back(program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  ::execv(program.c_str(), argv.data());
  livecore::log::error(kShellLog, "restart failed", {{"error", std::strerror(errno)}});
  std::fflush(nullptr);
  std::_Exit(1);
}

int GtkShell::run(SetupFn setup, RunEventFn on_event) {
  impl_->on_event = std::move(on_event);
  impl_->make_context();
  impl_->create_windows();
  bool setup_failed = false;
  // `setup` runs once the loop has started, before any queued task.
  struct Start {
    GtkShell* shell;
    SetupFn setup;
    bool* failed;
  };
  auto* start = new Start{this, std::move(setup), &setup_failed};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        auto& impl = *s->shell->impl_;
        if (s->setup) {
          // A setup that throws fails like one that returns its error.
          livecore::Result<void> r;
          if (auto error = livecore::run_guarded("shell setup", [&] { r = s->setup(*s->shell); })) {
            r = livecore::fail(*error);
          }
          if (!r) {
            livecore::log::error(kShellLog, "setup failed", {{"error", r.error().message}});
            *s->failed = true;
            impl.exiting = true;
            impl.exit_code = 1;
            impl.teardown();
            gtk_main_quit();
            return G_SOURCE_REMOVE;
          }
        }
        if (impl.on_event) {
          (void)livecore::run_guarded("ready event",
                                      [&] { impl.on_event(*s->shell, RunEvent{RunEvent::Kind::Ready, 0}); });
        }
        return G_SOURCE_REMOVE;
      },
      start, [](gpointer data) { delete static_cast<Start*>(data); });
  // SIGINT and SIGTERM end the loop through the exit path.
  auto on_signal = +[](gpointer data) -> gboolean {
    (void)livecore::run_guarded("exit signal", [&] { static_cast<GtkShell*>(data)->exit(0); });
    return G_SOURCE_CONTINUE;
  };
  const guint sigint = g_unix_signal_add(SIGINT, on_signal, this);
  const guint sigterm = g_unix_signal_add(SIGTERM, on_signal, this);
  gtk_main();
  g_source_remove(sigint);
  g_source_remove(sigterm);
  if (impl_->restart_requested && !setup_failed) impl_->exec_again();
  return impl_->exit_code;
}

}  // namespace orvek::shell
