/*
 * Carries a page's call from its name to its answer. The shell enters through the function made by
 * handler, invoke_handler looks the name up and picks a thread by the command's kind, and run
 * reads the arguments, calls the body and turns its outcome into a reply. Queued tasks hold a
 * plain pointer to the router, so it has to outlive them.
 */
#include "src/commands/router.hpp"

#include "livecore/guard.hpp"
#include "src/shell/shell.hpp"

namespace orvek::commands {

Router::Router(CommandEnv env) : Router(std::move(env), Options{}) {}

Router::Router(CommandEnv env, Options options)
    : env_(std::move(env)),
      local_(std::make_unique<TaskPool>(std::string(kLocalThreads), options.local)),
      service_(std::make_unique<TaskPool>(std::string(kServiceThreads), options.service)),
      blocking_(std::make_unique<TaskPool>(std::string(kBlockingThreads), std::nullopt)) {}

// The pools are drained while env_ still exists, because waiting tasks read it. Destroy the router
// on a thread outside its pools, since a thread cannot join itself.
Router::~Router() {
  local_->join();
  service_->join();
  blocking_->join();
}

void Router::run(const CommandSpec& spec, shell::Invocation& call) const {
  auto& reply = *call.reply;
  // A body that throws is logged and its call refused with the error's text (an answer already given stays).
  const auto escaped = livecore::run_guarded(spec.name, [&] {
    auto args = read_arguments(spec.name, spec.args, Payload::from_text(call.args_json));
    if (!args) {
      reply.reject(args.error().message);
      return;
    }
    // The state is fetched when the call runs, not when it was queued, and may be null; each body
    // decides what that means.
    const Call c{spec.name, call.window, env_, env_.app ? env_.app->state() : nullptr, call.grants};
    auto outcome = spec.body(c, *args);
    if (!outcome) {
      reply.reject(outcome.error().message);
    } else if (*outcome) {
      reply.resolve(std::move(**outcome));
    }
    // No value: the body answers never (the application restarts).
  });
  if (escaped) reply.reject(*escaped);
}

bool Router::invoke_handler(shell::Invocation call) {
  const CommandSpec* spec = find_command(call.command);
  if (spec == nullptr) return false;
  switch (spec->kind) {
    case Kind::Sync:
      run(*spec, call);
      break;
    case Kind::Async:
      // The task owns the moved call but only points at the spec, which must stay valid until the
      // task has run.
      local_->post([this, spec, call = std::move(call)]() mutable { run(*spec, call); });
      break;
    case Kind::AsyncService:
      service_->post([this, spec, call = std::move(call)]() mutable { run(*spec, call); });
      break;
    case Kind::AsyncBlocking:
      blocking_->post([this, spec, call = std::move(call)]() mutable { run(*spec, call); });
      break;
  }
  return true;
}

shell::CommandHandler Router::handler(std::shared_ptr<Router> router) {
  return [router = std::move(router)](shell::Invocation call) {
    // Reply and name are copied first because the call is moved away even when the command turns
    // out to be unknown.
    auto reply = call.reply;
    std::string name = call.command;
    if (!router->invoke_handler(std::move(call))) reply->reject(shell::command_not_found(name));
  };
}

}  // namespace orvek::commands
