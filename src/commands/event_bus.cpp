#include "src/commands/event_bus.hpp"

#include "livecore/log.hpp"
#include "src/encoding/text.hpp"
#include "src/shell/shell.hpp"

namespace orvek::commands {

EventBus::EventBus(std::shared_ptr<shell::Shell> shell) : shell_(std::move(shell)) {}

livecore::Result<void> check_event(std::string_view event) {
  if (find_event(event) == nullptr) {
    // The name may come from a page: quoted cut, with its control characters escaped.
    const std::string quoted = encoding::text::quote(event);
    livecore::log::warn(kLogTarget, "unknown event", {{"event", quoted}});
    return livecore::fail("unknown event " + quoted);
  }
  return {};
}

livecore::Result<void> EventBus::emit(std::string_view event, std::string payload_json) {
  if (auto checked = check_event(event); !checked) return checked;
  return shell_->emit(event, std::move(payload_json));
}

}  // namespace orvek::commands
