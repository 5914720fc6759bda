#include "src/startup/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "src/core/app_state.hpp"
#include "src/core/session.hpp"
#include "src/core/tray.hpp"
#include "src/commands/event_bus.hpp"
#include "src/commands/router.hpp"
#include "src/models/model_store.hpp"
#include "src/startup/logging.hpp"
#include "src/telemetry/crash.hpp"
#include "src/telemetry/fatal.hpp"

namespace orvek::startup {

// Once ending, this process tells a later start how long it may still take (`end_wait_left`): at most its
// engine's drain and then its meeting-end wait. The later start believes no more than `kEndingAtMost`.
static_assert(platform::kEndingAtMost == livecore::EngineConfig{}.drain_deadline + app::kMeetingEndWait);

namespace {

void* thread_body(void* arg) {
  (void)livecore::run_guarded("context thread", *static_cast<const std::function<void()>*>(arg));
  return nullptr;
}

}  // namespace

commands::CommandEnv command_env(const app::App& app, std::optional<std::filesystem::path> log_file) {
  auto events = std::make_shared<commands::EventBus>(app->shell_ptr());
  app->set_events(events);
  commands::CommandEnv env;
  env.app = app;
  env.log_file = std::move(log_file);
  models::ModelStoreConfig models;
  models.paths = app->shell().paths();
  models.events = events;
  env.models = models::ModelStore::create(std::move(models));
  return env;
}

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  bool ok = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  pthread_t thread{};
  ok = ok && pthread_create(&thread, &attr, &thread_body, const_cast<std::function<void()>*>(&body)) == 0;
  pthread_attr_destroy(&attr);
  if (!ok) return false;
  pthread_join(thread, nullptr);
  return true;
}

int run(RunOptions options) {
  // Logging first, so that everything after it can report.
  const auto log_file = install_logging();
  if (!options.instance && !options.unchecked_reason.empty()) {
    livecore::log::warn(app::kLogTarget, "another Orvek is not looked for", {{"reason", options.unchecked_reason}});
  }
  if (options.waited_for_previous.count() > 0) {
    livecore::log::info(app::kLogTarget, "started once the previous Orvek had ended",
                        {{"waited_ms", options.waited_for_previous.count()}});
  }
  // The crash reporter before any thread of ours starts, so that every crash is caught.
  auto crash_guard = telemetry::crash_init(app::kAppVersion);
  telemetry::install_crash_panic_hook();
  // The context is built on a thread whose stack has a known size, whatever the main thread's limit; a context
  // that cannot be built ends the process with its own exit code.
  AppContext context;
  std::optional<livecore::Error> context_error;
  const bool started = run_on_thread_with_stack(kContextStackBytes, [&] {
    if (!options.build_app_context) return;
    // A build that throws fails with the error's text.
    livecore::Result<AppContext> built = AppContext{};
    if (auto error = livecore::run_guarded("context build", [&] { built = options.build_app_context(); })) {
      built = livecore::fail(*error);
    }
    if (built) {
      context = std::move(*built);
    } else {
      context_error = built.error();
    }
  });
  if (!started) telemetry::fatal("cannot start the thread that builds the application context");
  if (context_error) {
    std::fprintf(stderr, "Orvek could not start: the application context could not be built: %s\n",
                 context_error->chain().c_str());
    livecore::log::flush();
    std::_Exit(kContextFailedExit);
  }
  // Without a shell there is nothing to run.
  if (!options.build_shell) telemetry::fatal("error while running Orvek");
  auto built_shell = options.build_shell(std::move(context));
  if (!built_shell || !*built_shell) telemetry::fatal("error while running Orvek");
  std::shared_ptr<shell::Shell> shell = std::move(*built_shell);
  if (options.on_shell) options.on_shell(shell);

  auto app = std::make_shared<app::AppHandle>(shell);
  const auto instance = options.instance;
  if (instance) {
    // A later start asks for the application: the main window is shown, as the tray's "Open Orvek" does.
    std::weak_ptr<app::AppHandle> weak = app;
    instance->set_activate_handler([weak] {
      if (auto a = weak.lock()) app::show_main_window(a);
    });
    // Once the end has begun (its windows gone, its meeting ends still at work), a later start is told to wait
    // for this process to leave rather than shown a window that is going away.
    instance->set_ending_probe([weak]() -> std::optional<std::chrono::milliseconds> {
      auto a = weak.lock();
      return a ? app::end_wait_left(a) : std::nullopt;
    });
  }
  // The command router handles every named command.
  auto router = std::make_shared<commands::Router>(command_env(app, log_file));
  shell->set_command_handler(commands::Router::handler(router));

  const SetupOptions setup = options.setup;
  const int code = shell->run([app, setup](shell::Shell&) { return setup_app(app, setup); },
                              [app, instance](shell::Shell&, const shell::RunEvent& event) {
                                on_run_event(app, event);
                                if (event.kind == shell::RunEvent::Kind::Exit && instance) instance->release();
                              });
  crash_guard.reset();
  return code;
}

}  // namespace orvek::startup
