// What the service still answers after a stop, before its own Close: the host's records get it, its live view
// does not.

#include <gtest/gtest.h>

#include "engine/engine_support.hpp"
#include "support/recording_sink.hpp"

namespace proto = livecore::proto;
using livecore::Engine;
using livecore::EngineEvent;
using livecore::SessionState;
using namespace orvek::testing;
using namespace std::chrono_literals;

// The answers reach the host as late events of the stopped meeting, in order and all of them before the stop's
// drain is over (the meeting end waits for it), never as live events. A session started meanwhile does not take
// them.
TEST(EngineLateAnswers, ReachTheHostAsLateEventsOfTheirMeetingBeforeTheDrainEnds) {
  FakeWsService service;
  const proto::Transcript last{"u-9", 1, "and that is the last sentence", "en", true, 600, 2100, "S1"};
  const proto::Translation translated{"u-9", "и это последняя фраза", true};
  service.answer_close_with({proto::ServerMessage{last}, proto::ServerMessage{translated}});
  auto sink = std::make_shared<RecordingEventSink>();
  Engine engine(config_for(service));
  engine.set_event_sink(sink);

  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    const std::string meeting = "meeting-" + std::to_string(round);
    sink->clear();
    ASSERT_TRUE(engine.start_session(meeting, "tok"));
    ASSERT_TRUE(sink->wait_for_state(SessionState::Connected));
    const auto drain = engine.stop_session();
    ASSERT_TRUE(engine.start_session("next-" + std::to_string(round), "tok"));  // runs beside the drain
    ASSERT_TRUE(drain.wait());
    EXPECT_EQ(sink->late(), (std::vector<std::pair<std::string, EngineEvent>>{{meeting, EngineEvent(last)},
                                                                              {meeting, EngineEvent(translated)}}));
    EXPECT_TRUE(sink->of<livecore::event::Transcript>().empty());
    EXPECT_TRUE(sink->of<livecore::event::Translation>().empty());
    ASSERT_TRUE(engine.stop_session().wait());
  }
}
