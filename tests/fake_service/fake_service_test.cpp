// The fake service program of `scripts/run --fake-service`, run as a program and
// reached as the application reaches it: the service client for the account and problem reports, and the engine
// with recorded speech on the microphone for two meetings one after the other.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <set>
#include <string>

#include "engine/engine_support.hpp"
#include "src/api/client.hpp"
#include "src/platform/credential_store.hpp"
#include "support/recording_sink.hpp"

namespace orvek::testing {
namespace {

using namespace std::chrono_literals;
namespace proto = livecore::proto;

// The program, started with its standard output on a pipe; ended with SIGTERM.
class FakeServiceProgram {
 public:
  FakeServiceProgram() {
    const char* program = ORVEK_FAKE_SERVICE_PROGRAM;
    int out[2];
    if (::pipe(out) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program, program, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    stdout_ = ::fdopen(out[0], "r");
    char line[256] = {};
    if (stdout_ != nullptr && std::fgets(line, sizeof line, stdout_) != nullptr) {
      url_ = line;
      while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    }
  }
  ~FakeServiceProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdout_ != nullptr) std::fclose(stdout_);
  }
  FakeServiceProgram(const FakeServiceProgram&) = delete;
  FakeServiceProgram& operator=(const FakeServiceProgram&) = delete;

  // "http://127.0.0.1:{port}", empty when the program did not start.
  [[nodiscard]] const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::FILE* stdout_ = nullptr;
  std::string url_;
};

TEST(FakeServiceProgram, TheAccountIsTheEMailThatSignedInAndProblemReportsAreTaken) {
  FakeServiceProgram fake;
  ASSERT_FALSE(fake.url().empty()) << "the program did not start";
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  api::ApiClient client(fake.url(), store);

  ASSERT_TRUE(client.api_request_code("ann@example.org").has_value());
  auto me = client.api_verify_code("ann@example.org", "123456", "desk");
  ASSERT_TRUE(me.has_value()) << me.error().chain();
  EXPECT_EQ(me->email, "ann@example.org");
  auto again = client.api_get_me();
  ASSERT_TRUE(again.has_value()) << again.error().chain();
  EXPECT_EQ(again->email, "ann@example.org");
  // A second client with the tokens the first one kept (the application started again).
  api::ApiClient later(fake.url(), store);
  auto kept = later.api_get_me();
  ASSERT_TRUE(kept.has_value()) << kept.error().chain();
  EXPECT_EQ(kept->email, "ann@example.org");

  auto ticket = client.api_send_support_ticket("Desktop report", "It stopped.");
  ASSERT_TRUE(ticket.has_value()) << ticket.error().chain();
  EXPECT_FALSE(ticket->empty());
}

// Two meetings with speech on the microphone: the microphone comes back as text (so the stall watch stays quiet),
// the other side speaks, and no utterance id of one meeting comes again in the other.
TEST(FakeServiceProgram, TheMicrophoneIsTranscribedAndUtteranceIdsAreNeverReused) {
  FakeServiceProgram fake;
  ASSERT_FALSE(fake.url().empty()) << "the program did not start";
  api::ApiClient client(fake.url(), std::make_shared<platform::MemoryCredentialStore>());
  ASSERT_TRUE(client.api_verify_code("you@example.com", "1", "desk").has_value());

  std::vector<std::set<std::string>> ids;
  for (int meeting = 0; meeting < 2; ++meeting) {
    SCOPED_TRACE("meeting " + std::to_string(meeting + 1));
    auto started = client.api_start_meeting("ru", "en", std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    livecore::EngineConfig config;
    config.ws_url = "ws" + fake.url().substr(4) + "/ws";
    config.client_version = "0.0.1-test";
    config.target_lang = "ru";
    livecore::Engine engine(config);
    auto sink = std::make_shared<RecordingEventSink>();
    engine.set_event_sink(sink);
    engine.register_source(livecore::kChannelSpeaker, FakeSource::silent(1.0));
    auto mic = fixture_source("speech_16k_mono.wav");
    mic.speed = 1.0;
    mic.from_mic = true;
    add_source(engine, livecore::kChannelMic, mic);
    ASSERT_TRUE(engine.start_session(started->meeting_id, started->ws_token).has_value());

    // Final transcripts of the microphone (wire channel 2) or of the other side (any other).
    auto finals = [](const std::vector<RecordingEventSink::Entry>& es, bool mic) {
      int n = 0;
      for (const auto& e : es) {
        const auto* t = std::get_if<livecore::event::Transcript>(&e.event);
        if (t != nullptr && (t->channel == 2) == mic && t->is_final && !t->text.empty()) ++n;
      }
      return n;
    };
    const bool heard =
        sink->wait_until([&](const auto& es) { return finals(es, true) >= 1 && finals(es, false) >= 1; }, 60s);
    engine.stop_session().wait();
    EXPECT_TRUE(heard) << "final transcripts: microphone " << finals(sink->entries(), true) << ", other side "
                       << finals(sink->entries(), false);
    std::set<std::string> of_meeting;
    for (const auto& t : sink->of<livecore::event::Transcript>()) of_meeting.insert(t.utterance_id);
    ids.push_back(std::move(of_meeting));
  }
  ASSERT_EQ(ids.size(), 2u);
  for (const auto& id : ids[1]) EXPECT_FALSE(ids[0].contains(id)) << id << " came in both meetings";
}

// The history keeps a meeting by its id: a later run of the fake hands out ids an earlier one did not.
TEST(FakeServiceProgram, ALaterRunHandsOutOtherMeetingIds) {
  std::set<std::string> ids;
  for (int run = 0; run < 2; ++run) {
    FakeServiceProgram fake;
    ASSERT_FALSE(fake.url().empty()) << "the program did not start";
    api::ApiClient client(fake.url(), std::make_shared<platform::MemoryCredentialStore>());
    ASSERT_TRUE(client.api_verify_code("you@example.com", "1", "desk").has_value());
    auto started = client.api_start_meeting("ru", std::nullopt, std::nullopt);
    ASSERT_TRUE(started.has_value()) << started.error().chain();
    EXPECT_TRUE(ids.insert(started->meeting_id).second) << started->meeting_id << " handed out again";
  }
}

}  // namespace
}  // namespace orvek::testing
