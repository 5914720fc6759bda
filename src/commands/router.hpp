#pragma once
// The command router: every call of an application command from a page comes here. The name is matched exactly
// against the command table; synchronous bodies run at once on the calling (main) thread, asynchronous ones as
// tasks on one of three pools: commands on local data on threads of their own, so they never wait behind the
// service; commands that wait on the service or the network on theirs; and the browser sign-ins (and the sign-in
// methods on offer) on a blocking pool that gives every waiting job a thread, so no sign-in held open in the
// browser keeps another command or sign-in from running. Each call is answered at most once; a body may leave
// its call unanswered (a restart), and the answer handle tolerates that.

#include <cstddef>
#include <memory>

#include "src/commands/command_table.hpp"
#include "src/commands/task_pool.hpp"
#include "src/shell/invocation.hpp"

namespace orvek::commands {

class Router {
 public:
  struct Options {
    std::size_t local = 4;    // threads for the commands on local data
    std::size_t service = 4;  // threads for the commands that wait on the service or the network
  };

  // The names of the pools' threads.
  static constexpr std::string_view kLocalThreads = "orvek-local";
  static constexpr std::string_view kServiceThreads = "orvek-service";
  static constexpr std::string_view kBlockingThreads = "orvek-signin";

  explicit Router(CommandEnv env);
  Router(CommandEnv env, Options options);
  // Waits until every task posted so far has run.
  ~Router();

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handles one call: false when the name is not a command of the table (nothing else happens then); true when
  // the answer has been or will be written.
  bool invoke_handler(shell::Invocation call);

  // The shell's command handler: `invoke_handler`, and a call it does not handle refused with
  // "Command {cmd} not found" (the name quoted at most 200 characters long).
  static shell::CommandHandler handler(std::shared_ptr<Router> router);

  // Runs one call of a known command on the calling thread: reads the arguments, runs the body and answers.
  void run(const CommandSpec& spec, shell::Invocation& call) const;

  [[nodiscard]] const CommandEnv& env() const { return env_; }

 private:
  CommandEnv env_;
  std::unique_ptr<TaskPool> local_;
  std::unique_ptr<TaskPool> service_;
  std::unique_ptr<TaskPool> blocking_;
};

}  // namespace orvek::commands
