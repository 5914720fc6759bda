#pragma once
// The other side of a call for the fake service programs: a thread that watches the session socket and, on each
// new connection, sends the ready message and starts the conversation over, then calls `say(connection, step)`
// every `every` (step 0, 1, … of that connection) while a session connection is open. Stops with the object.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "livecore/protocol.hpp"
#include "support/fake_orvek_service.hpp"

namespace orvek::testing {

class SessionTalker {
 public:
  using Say = std::function<void(int connection, int step)>;

  SessionTalker(FakeOrvekService& service, std::chrono::milliseconds every, Say say)
      : thread_([this, &service, every, say = std::move(say)] { run(service, every, say); }) {}
  SessionTalker(const SessionTalker&) = delete;
  SessionTalker& operator=(const SessionTalker&) = delete;
  ~SessionTalker() {
    running_ = false;
    thread_.join();
  }

 private:
  static constexpr std::chrono::milliseconds kPoll{250};

  void run(FakeOrvekService& service, std::chrono::milliseconds every, const Say& say) {
    int seen = 0;
    int step = 0;
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      std::this_thread::sleep_for(kPoll);
      if (service.ws().connections() - service.ws().ended_connections() <= 0) continue;
      const auto now = std::chrono::steady_clock::now();
      if (service.ws().connections() != seen) {
        seen = service.ws().connections();
        step = 0;
        next = now + every;
        service.ws().send(livecore::proto::SessionReady{false});
        continue;
      }
      if (now < next) continue;
      next += every;
      say(seen, step++);
    }
  }

  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace orvek::testing
