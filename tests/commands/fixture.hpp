#pragma once
// An application on the headless shell: handle, state with default settings, and the router over them.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "src/api/client.hpp"
#include "src/core/app_state.hpp"
#include "src/history/history.hpp"
#include "src/commands/router.hpp"
#include "src/models/model_store.hpp"
#include "support/headless_shell.hpp"

namespace orvek::commands::testing {

struct AppFixture {
  std::shared_ptr<shell::HeadlessShell> shell;
  app::App app;
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<Router> router;

  explicit AppFixture(std::shared_ptr<shell::HeadlessShell> headless = std::make_shared<shell::HeadlessShell>(),
                      bool with_state = true, CommandEnv env = {}) {
    shell = std::move(headless);
    app = std::make_shared<app::AppHandle>(shell);
    app->set_overlay_hit_test(false);
    if (with_state) {
      state = std::make_shared<app::AppState>();
      // A history in memory and a service client whose address refuses connections at once.
      state->history = *history::history_open_in_memory();
      state->api = std::make_shared<api::ApiClient>("http://127.0.0.1:9", nullptr);
      app->manage(state);
    }
    env.app = app;
    if (!env.models) {
      // The speech-model store start-up makes, over the shell's data folder.
      models::ModelStoreConfig config;
      config.paths = shell->paths();
      config.events = shell->broadcaster();
      env.models = models::ModelStore::create(std::move(config));
    }
    router = std::make_shared<Router>(std::move(env));
    shell->set_command_handler(Router::handler(router));
  }

  // The shell's handler holds the router, which holds the handle, which holds the shell.
  ~AppFixture() { shell->set_command_handler({}); }
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  // Calls the command as the page of `window` would and waits for the answer.
  shell::HeadlessShell::Answer call(const std::string& command, const std::string& args = "{}",
                                    const std::string& window = "main") {
    auto future = shell->invoke(command, args, window);
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return {false, "<no answer>"};
    }
    return future.get();
  }
};

inline shell::HeadlessShell::Answer ok(std::string value) { return {true, std::move(value)}; }
inline shell::HeadlessShell::Answer refused(std::string text) { return {false, std::move(text)}; }

}  // namespace orvek::commands::testing

namespace orvek::shell {
inline bool operator==(const HeadlessShell::Answer& a, const HeadlessShell::Answer& b) {
  return a.ok == b.ok && a.text == b.text;
}
inline std::ostream& operator<<(std::ostream& os, const HeadlessShell::Answer& a) {
  return os << (a.ok ? "ok " : "refused ") << a.text;
}
}  // namespace orvek::shell
