#pragma once
// The call as the fake service plays it on its session socket, for trying the application by hand: each session
// start is answered with the ready message; while that session's connection is open, the other side says the next
// line of its script every `every` (a final transcript on the speaker channel, its translation and a suggested
// answer); and the microphone is transcribed as the service does it: while a segment's audio comes in, a partial
// transcript about every second, and at the segment's end the final one with its translation, the words taken from
// the user's script. Utterance and suggestion ids count up over the object's whole life, so that no two meetings
// share one. Stops with the object.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_orvek_service.hpp"

namespace orvek::testing {

class FakeConversation {
 public:
  struct Line {
    std::string text;
    std::string translation;
    // The suggested answer to the line, in the target language and in the user's own; none when empty.
    std::string suggestion_target;
    std::string suggestion_native;
  };

  FakeConversation(FakeOrvekService& service, std::vector<Line> other_side, std::vector<Line> you,
                   std::chrono::milliseconds every);
  ~FakeConversation();
  FakeConversation(const FakeConversation&) = delete;
  FakeConversation& operator=(const FakeConversation&) = delete;

 private:
  void run();

  FakeOrvekService& service_;
  std::vector<Line> other_side_;
  std::vector<Line> you_;
  std::chrono::milliseconds every_;
  std::atomic<bool> running_{true};
  std::thread thread_;  // last: starts once everything it uses is in place
};

}  // namespace orvek::testing
