#pragma once
// An engine event sink for tests: records every event with the name of the thread that delivered it, and lets
// a test wait for what it expects.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "livecore/events.hpp"
#include "livecore/thread_name.hpp"

namespace orvek::testing {

class RecordingEventSink : public livecore::EventSink {
 public:
  struct Entry {
    livecore::EngineEvent event;
    std::string thread;
  };

  void on_event(livecore::EngineEvent ev) override {
    Entry e{std::move(ev), livecore::current_thread_name()};
    std::lock_guard g(mu_);
    entries_.push_back(std::move(e));
    cv_.notify_all();
  }

  // A stopped session's late answers, with the meeting each names.
  void on_late_event(const std::string& meeting_id, livecore::EngineEvent ev) override {
    std::lock_guard g(mu_);
    late_.emplace_back(meeting_id, std::move(ev));
    cv_.notify_all();
  }

  [[nodiscard]] std::vector<std::pair<std::string, livecore::EngineEvent>> late() const {
    std::lock_guard g(mu_);
    return late_;
  }

  [[nodiscard]] std::vector<Entry> entries() const {
    std::lock_guard g(mu_);
    return entries_;
  }

  [[nodiscard]] std::vector<livecore::EngineEvent> events() const {
    std::vector<livecore::EngineEvent> out;
    for (auto& e : entries()) out.push_back(std::move(e.event));
    return out;
  }

  template <class T>
  [[nodiscard]] std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : entries()) {
      if (const auto* v = std::get_if<T>(&e.event)) out.push_back(*v);
    }
    return out;
  }

  [[nodiscard]] std::vector<livecore::SessionState> states() const {
    std::vector<livecore::SessionState> out;
    for (const auto& s : of<livecore::event::State>()) out.push_back(s.state);
    return out;
  }

  // Events other than Level (which flow all the time while audio does).
  [[nodiscard]] std::vector<livecore::EngineEvent> without_levels() const {
    std::vector<livecore::EngineEvent> out;
    for (auto& e : entries()) {
      if (!std::holds_alternative<livecore::event::Level>(e.event)) out.push_back(std::move(e.event));
    }
    return out;
  }

  // Waits until `condition` holds over the entries so far; false after `limit`.
  bool wait_until(const std::function<bool(const std::vector<Entry>&)>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return condition(entries_); });
  }

  bool wait_for_state(livecore::SessionState state, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return wait_until(
        [state](const std::vector<Entry>& es) {
          for (const auto& e : es) {
            const auto* s = std::get_if<livecore::event::State>(&e.event);
            if (s != nullptr && s->state == state) return true;
          }
          return false;
        },
        limit);
  }

  void clear() {
    std::lock_guard g(mu_);
    entries_.clear();
    late_.clear();
  }

 protected:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, livecore::EngineEvent>> late_;
};

}  // namespace orvek::testing
