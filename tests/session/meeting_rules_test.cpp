// Rules of a meeting's records: what the history keeps (nothing with recording off, the row made mid-meeting,
// a line taken back by an empty final), the first-transcript analytics, and which WebSocket address a meeting
// connects to.

#include <gtest/gtest.h>

#include "session/session_harness.hpp"

namespace orvek::testing {
namespace {

namespace ev = livecore::event;

struct MeetingRecords : ::testing::Test {
  SessionHarness h;

  void SetUp() override { h.start(); }

  // A meeting as `begin_session` leaves it when its history row was not opened.
  void meet(std::string id, std::string source, std::string target, bool preset_used) {
    app::ActiveMeeting m;
    m.meeting_id = std::move(id);
    m.source_lang = std::move(source);
    m.target_lang = std::move(target);
    m.preset_used = preset_used;
    m.started_at = h.clock->now();
    h.state()->meeting.set(m);
  }
  void recording(bool on) {
    h.state()->settings.with([on](settings::Settings& s) { s.features.recording = on; });
  }
  void feed(livecore::EngineEvent e) { h.app->event_sink()->on_event(std::move(e)); }
  static ev::Transcript final_line(std::string id, std::string text) {
    return ev::Transcript{std::move(id), 1, std::move(text), "en", true, 100, 900, "S1"};
  }
  std::vector<std::vector<std::string>> counts() {
    return h.rows(
        "SELECT (SELECT COUNT(*) FROM meetings), (SELECT COUNT(*) FROM utterances), (SELECT COUNT(*) FROM suggestions)");
  }
};

TEST_F(MeetingRecords, RecordingOffKeepsTheMeetingOutOfTheHistory) {
  recording(false);
  meet("mA", "auto", "ru", false);
  feed(final_line("u1", "Hello"));
  feed(ev::Translation{"u1", "Привет", true});
  feed(ev::Suggestion{"s1", std::string("u1"), "A", "a", true});
  feed(final_line("u1", ""));
  EXPECT_EQ(counts(), (std::vector<std::vector<std::string>>{{"0", "0", "0"}}));
  auto m = h.state()->meeting.get();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->recorded);
  EXPECT_EQ(m->utterances, 1u);
  EXPECT_EQ(m->suggestions_shown, 1u);
  EXPECT_EQ(h.payloads("transcript").size(), 2u);
  EXPECT_EQ(h.payloads("suggestion").size(), 1u);
}

TEST_F(MeetingRecords, RecordingSwitchedOnMidMeetingOpensTheRowThenAnEmptyFinalTakesTheLineBack) {
  recording(false);
  meet("mA", "auto", "ru", false);
  feed(final_line("u0", "Before"));
  recording(true);
  feed(final_line("u1", "Hello"));
  feed(final_line("u2", "Still here"));
  // Detection ("auto") is stored as the empty source language.
  EXPECT_EQ(h.rows("SELECT id, source_lang, target_lang FROM meetings"),
            (std::vector<std::vector<std::string>>{{"mA", "", "ru"}}));
  EXPECT_TRUE(h.state()->meeting.get()->recorded);
  feed(final_line("u1", ""));
  EXPECT_EQ(h.rows("SELECT utterance_id, original FROM utterances ORDER BY ord"),
            (std::vector<std::vector<std::string>>{{"u2", "Still here"}}));
  EXPECT_EQ(h.payloads("transcript").back(),
            R"({"utteranceId":"u1","channel":"speaker","text":"","lang":"en","isFinal":true,"speaker":"S1"})");
}

TEST_F(MeetingRecords, FirstTranscriptOncePerMeetingWithItsLanguagesAndPreset) {
  struct Case {
    std::string source, target;
    bool preset_used;
  };
  const Case cases[] = {{"auto", "ru", false}, {"en", "de", true}};
  int n = 0;
  for (const auto& c : cases) {
    meet("m" + std::to_string(++n), c.source, c.target, c.preset_used);
    feed(ev::Transcript{"u", 1, "", "en", false, 0, 0, ""});  // nothing said yet
    feed(ev::Transcript{"u", 1, "Hel", "en", false, 0, 0, ""});
    feed(final_line("u", "Hello"));
    std::vector<nlohmann::json> firsts;
    for (const auto& r : h.telemetry->pending_records()) {
      if (r.value("event", "") == "first_transcript") firsts.push_back(r["properties"]);
    }
    ASSERT_EQ(firsts.size(), static_cast<std::size_t>(n)) << c.source;
    const auto& p = firsts.back();
    EXPECT_EQ(p.value("target_lang", "?"), c.target);
    EXPECT_EQ(p.value("source_lang", "?"), c.source);
    EXPECT_EQ(p.value("preset_used", !c.preset_used), c.preset_used);
  }
}

// The meeting's `ws_url` is taken only when it starts with "ws" and names no 127.0.0.1; otherwise the engine
// keeps the address it had: the one made from the service address, then the last one a meeting set.
TEST(MeetingAddress, WebSocketAddressOfEachMeeting) {
  SessionHarness h;
  h.start();
  const std::string host = "localhost:" + std::to_string(h.service.port());
  struct Case {
    std::string ws_url;
    std::string target;  // what the engine asked the service for
  };
  const Case cases[] = {
      {"", "/ws"},
      {"ws://" + host + "/ws/one", "/ws/one"},
      {"", "/ws/one"},
      {"w", "/ws/one"},
      {"ws://127.0.0.1:" + std::to_string(h.service.port()) + "/ws/three", "/ws/one"},
      {"ws://" + host + "/ws/four?via=127.0.0.1", "/ws/one"},
      {"http://" + host + "/ws/five", "/ws/one"},
      {"ws://" + host + "/ws/six/", "/ws/six"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "w" + std::to_string(++n);
    h.service.rest().on("POST", "/meetings",
                        Reply::json(200, {{"meeting_id", id}, {"ws_url", c.ws_url}, {"ws_token", "t" + id}}));
    h.service.rest().on("POST", "/meetings/" + id + "/end", Reply::json(200, {{"minutes_billed", 1}}));
    ASSERT_TRUE(h.begin()) << c.ws_url;
    ASSERT_TRUE(h.connected(n)) << c.ws_url;
    EXPECT_EQ(h.service.ws().request_targets().back(), c.target + "?token=t" + id) << c.ws_url;
    app::stop_session(h.app, *h.state());
  }
}

}  // namespace
}  // namespace orvek::testing
