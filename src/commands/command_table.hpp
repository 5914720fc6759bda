#pragma once
// The table of the application's commands: every name a page may call, how its arguments are read, where its
// body runs and the body itself. One row a command, in the order the router tests the names.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "livecore/error.hpp"
#include "src/core/app_state.hpp"
#include "src/commands/arguments.hpp"
#include "src/models/model_store.hpp"
#include "src/shell/page_grant.hpp"
#include "src/updater/updater.hpp"

namespace orvek::commands {

enum class Kind : std::uint8_t {
  Sync,           // on the main thread, inside the router call
  Async,          // as a task on the command runtime; the body touches only local data
  AsyncService,   // as a task on the command runtime's service threads; the body waits on the service or the network
  AsyncBlocking,  // as a task whose work runs on the runtime's blocking pool
};

std::string_view kind_name(Kind kind);  // "sync", "async", "blocking" (a service command is "async")

// What every body reaches besides its arguments.
struct CommandEnv {
  app::App app;  // the application handle: the shell, and the state once start-up has handed it over
  std::optional<std::filesystem::path> log_file;  // the log file `run` opened; none when there is none
  // The speech-model files; start-up makes the store over the shell's data folder. Without one `models_status`
  // lists no model and the other model commands answer that the application is still starting.
  std::shared_ptr<models::ModelStore> models;
  // The release manifest and the packages' public key: this build's settings unless a test gives others.
  updater::UpdaterConfig updater = updater::default_updater_config(std::string(app::kAppVersion));
};

// One call as a body sees it.
struct Call {
  std::string_view command;
  std::string_view window;  // label of the calling window
  const CommandEnv& env;
  std::shared_ptr<app::AppState> state;  // looked up when the body starts; null before start-up has ended
  std::shared_ptr<const shell::PageGrants> grants{};  // the files the calling document was given
};

// A body's outcome: the answer as JSON text, no answer at all (the process restarts; the page's call stays
// pending), or the refusal (the error's message is the text the page receives).
using Outcome = livecore::Result<std::optional<std::string>>;
using Body = Outcome (*)(const Call&, const Args&);

// Answers `null`.
inline Outcome answer_null() { return std::optional<std::string>("null"); }
inline Outcome answer_json(std::string json_text) { return std::optional<std::string>(std::move(json_text)); }
inline Outcome no_answer() { return std::optional<std::string>(); }

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  Kind kind;
  Body body;
  bool uses_window = false;  // the body acts on the calling window
};

// The 62 commands.
std::span<const CommandSpec> command_table();
// Exact, case-sensitive match; null for any other name.
const CommandSpec* find_command(std::string_view name);

// The refusal of a body that needs the application state before start-up has handed it over.
inline constexpr std::string_view kStateNotReady = "the application is still starting";

}  // namespace orvek::commands
