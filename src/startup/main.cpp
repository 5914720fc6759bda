// The process entry: runs the application and ends the process with the shell's exit code once the exit work
// and the log flush are done. Detached workers (the meeting end, the silence stop) may still run; ending with
// _Exit keeps them from meeting destroyed static objects.

#include <csignal>
#include <cstdlib>
#include <thread>

#include "livecore/log.hpp"
#include "src/shell/headless_shell.hpp"
#include "src/startup/run.hpp"

int main() {
  // SIGINT and SIGTERM end the loop like the tray's quit: blocked here, before any thread exists, and taken by a
  // thread of their own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  orvek::startup::RunOptions options;
  options.build_shell = [](orvek::startup::AppContext) -> livecore::Result<std::shared_ptr<orvek::shell::Shell>> {
    return std::make_shared<orvek::shell::HeadlessShell>();
  };
  options.on_shell = [stop_signals](const std::shared_ptr<orvek::shell::Shell>& shell) {
    std::thread([stop_signals, shell] {
      int signal = 0;
      if (sigwait(&stop_signals, &signal) == 0) shell->exit(0);
    }).detach();
  };
  const int code = orvek::startup::run(std::move(options));
  livecore::log::flush();
  std::_Exit(code);
}
