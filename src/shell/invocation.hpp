#pragma once
// One call of a named command from a page: the command name, its JSON argument object as text, the label of the
// calling window, a one-shot answer handle, and the files the calling document was given.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvek::shell {

class PageGrants;

// The answer to one command call. Thread-safe; only the first answer counts, later ones are dropped. A handle may
// be dropped without an answer.
class Reply {
 public:
  // `ok` true: `text` is the answer value as JSON text. `ok` false: `text` is the plain error text.
  using Send = std::function<void(bool ok, std::string text)>;

  explicit Reply(Send send) : send_(std::move(send)) {}
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;

  // Answers with a value given as JSON text ("null" for none). Returns false when an answer was already given.
  bool resolve(std::string value_json) { return answer(true, std::move(value_json)); }
  // Answers with an error text (plain text, not JSON). Returns false when an answer was already given.
  bool reject(std::string error_text) { return answer(false, std::move(error_text)); }
  [[nodiscard]] bool answered() const { return answered_.load(); }

 private:
  bool answer(bool ok, std::string text) {
    if (answered_.exchange(true)) return false;
    if (send_) send_(ok, std::move(text));
    return true;
  }

  Send send_;
  std::atomic<bool> answered_{false};
};

struct Invocation {
  std::string command;    // snake_case command name, as the page sent it
  std::string args_json;  // the argument object as JSON text; "{}" when the page sent none
  std::string window;     // label of the calling window ("main", "overlay", "prompter")
  std::shared_ptr<Reply> reply;
  std::shared_ptr<const PageGrants> grants{};  // the files the calling document was given; none: no file
};

using CommandHandler = std::function<void(Invocation)>;

// The refusal of a call that no command handler takes: "Command {cmd} not found" (the name quoted at most 200
// characters long). Every layer that refuses such a call uses this text.
[[nodiscard]] std::string command_not_found(std::string_view command);

}  // namespace orvek::shell
