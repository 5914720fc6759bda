#pragma once
// Page events on their way to the shell: the name is checked against the sixteen events, the payload is the
// JSON text its writer made once, and the shell's emit carries it to every window. Safe to call from any
// thread; the events one thread sends reach the windows in the order it sent them (the shell keeps that order).

#include <memory>
#include <string>
#include <string_view>

#include "livecore/error.hpp"
#include "src/commands/event_table.hpp"
#include "src/platform/event_broadcast.hpp"

namespace orvek::shell {
class Shell;
}

namespace orvek::commands {

inline constexpr std::string_view kLogTarget = "orvek_desktop_lib";

// The check every page event passes: a name that is not one of the sixteen is refused with "unknown event {name}"
// (logged as a warning "unknown event"). The shell puts it in front of a page's emit to a window as well.
livecore::Result<void> check_event(std::string_view event);

class EventBus final : public platform::EventBroadcaster {
 public:
  explicit EventBus(std::shared_ptr<shell::Shell> shell);

  // Sends one event. A name that is not one of the sixteen is refused with "unknown event {name}" (logged as a
  // warning "unknown event") and nothing is sent; otherwise the shell's answer.
  livecore::Result<void> emit(std::string_view event, std::string payload_json) override;

 private:
  std::shared_ptr<shell::Shell> shell_;
};

}  // namespace orvek::commands
