// The process entry: runs the application and ends the process with the shell's exit code once the exit work
// and the log flush are done. Detached workers (the meeting end, the silence stop) may still run; ending with
// _Exit keeps them from meeting destroyed static objects.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "livecore/log.hpp"
#include "src/assets/asset_table.hpp"
#include "src/commands/event_bus.hpp"
#include "src/history/sqlite.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/platform/session_instance.hpp"
#include "src/shell/gtk_shell.hpp"
#include "src/shell/page_painting.hpp"
#include "src/startup/run.hpp"

int main(int argc, char** argv) {
  // Before any library can start SQLite: the history's settings for it only take hold before it starts.
  orvek::history::configure_sqlite();
  // Before any thread: the environment WebKit's processes inherit.
  orvek::shell::choose_page_painting();
  std::vector<std::string> args(argv, argv + argc);
  orvek::startup::RunOptions options;
  // One Orvek per user session: a start that finds one running hands over to it and ends before it opens a log,
  // a store, a window, a device or a key grab.
  // One that is still ending (it sends a meeting's end to the service with its windows gone) is waited for, and
  // this start goes on once it has left.
  orvek::platform::ClaimOptions claim_options;
  claim_options.on_ending_wait = [](std::chrono::milliseconds bound) {
    std::printf("Orvek is still ending its previous run (it sends the last meeting's end to the service); it starts "
                "once that has ended, within %lld s.\n",
                static_cast<long long>((bound.count() + 999) / 1000));
    std::fflush(stdout);
  };
  auto claim = orvek::platform::claim_instance(orvek::platform::kAppIdentifier, claim_options);
  using Outcome = orvek::platform::InstanceClaim::Outcome;
  if (claim.outcome == Outcome::HandedOver) {
    std::printf("Orvek is already running: its window is shown.\n");
    std::fflush(stdout);
    std::_Exit(0);
  }
  if (claim.outcome == Outcome::Failed) {
    std::fprintf(stderr, "Orvek could not start: %s\n", claim.detail.c_str());
    std::_Exit(1);
  }
  options.instance = std::move(claim.instance);
  options.unchecked_reason = std::move(claim.detail);
  options.waited_for_previous = claim.waited;
  // The context is the embedded front end; the shell serves it. `--e2e` alone switches on the test mode. SIGINT
  // and SIGTERM end the loop like the tray's quit (the shell handles them in its loop; blocking them here would
  // pass the block on to every program the application starts).
  options.build_app_context = []() -> livecore::Result<orvek::startup::AppContext> {
    return std::make_shared<orvek::assets::AssetTable>(orvek::assets::embedded_asset_table());
  };
  options.build_shell = [args](orvek::startup::AppContext context)
      -> livecore::Result<std::shared_ptr<orvek::shell::Shell>> {
    orvek::shell::GtkShellOptions shell_options;
    shell_options.argv = args;
    for (const auto& a : args) {
      if (a == "--e2e") shell_options.e2e = true;
    }
    if (context) shell_options.assets = *std::static_pointer_cast<orvek::assets::AssetTable>(context);
    // A page's emit to a window passes the event bus's check, as every other page event.
    shell_options.check_event = orvek::commands::check_event;
    auto shell = orvek::shell::GtkShell::create(std::move(shell_options));
    if (!shell) return std::unexpected(shell.error());
    return std::shared_ptr<orvek::shell::Shell>(std::move(*shell));
  };
  const int code = orvek::startup::run(std::move(options));
  livecore::log::flush();
  std::_Exit(code);
}
