#pragma once
// Page events: the shell broadcasts a named event with a JSON payload to every window.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "livecore/error.hpp"

namespace orvek::platform {

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // `payload_json` is the payload's JSON text exactly as written (key order matters); "null" for none.
  // An error when the event could not be delivered (or, off the UI thread, could not be queued).
  virtual livecore::Result<void> emit(std::string_view event, std::string payload_json) = 0;
};

// Keeps every event; for tests.
class RecordingBroadcaster final : public EventBroadcaster {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };
  livecore::Result<void> emit(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::move(payload_json)});
    return {};
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> payloads(std::string_view name) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace orvek::platform
