#pragma once
// The program's spine from the process entry to the end of the shell's loop.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "livecore/error.hpp"
#include "src/commands/command_table.hpp"
#include "src/platform/session_instance.hpp"
#include "src/shell/shell.hpp"
#include "src/startup/setup.hpp"

namespace orvek::startup {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;
// Exit code when the application context cannot be built.
inline constexpr int kContextFailedExit = 101;

// The application context (configuration, page permissions, embedded assets) as the shell takes it.
using AppContext = std::shared_ptr<void>;

struct RunOptions {
  // Builds the context; runs on a thread of its own with an 8 MiB stack. Empty: no context.
  std::function<livecore::Result<AppContext>()> build_app_context;
  // Builds the shell from the context.
  std::function<livecore::Result<std::shared_ptr<shell::Shell>>(AppContext)> build_shell;
  // Called with the shell once it is built, before its loop runs (the entry's signal handling, for one).
  std::function<void(const std::shared_ptr<shell::Shell>&)> on_shell;
  SetupOptions setup;
  // This process's hold on the application's name on the session bus: a later start's ask shows the main window,
  // and the name is given up once the exit work is done (before a restart starts the program anew). None when the
  // process runs unchecked; `unchecked_reason` then says why, for the log.
  std::shared_ptr<platform::SessionInstance> instance;
  std::string unchecked_reason;
  // How long this start waited for the previous process, which was ending, to leave the name (for the log).
  std::chrono::milliseconds waited_for_previous{0};
};

// What start-up hands the command router: the handle, with the event bus set in front of the shell's emit so
// that every page event is checked against the sixteen names, the log file, and the speech-model store over the
// shell's data folder, which sends its events through the same bus.
commands::CommandEnv command_env(const app::App& app, std::optional<std::filesystem::path> log_file);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it. False when the thread cannot be
// created.
bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Logging, crash reporting, the fatal-error handler, the context, the shell with `setup_app`, the command router
// and `on_run_event`; returns the exit code when the shell's loop ends.
int run(RunOptions options);

}  // namespace orvek::startup
