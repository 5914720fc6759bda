/*
 * Tests the mode in which closed speech segments go to a local recogniser on a worker thread, and
 * text instead of audio frames enters the outbound queue. Rig wires a ChannelPipeline to a
 * scripted FakeStt, a recording sink and a clock moved by hand. The test thread pushes audio, the
 * worker calls the fake, and results surface as messages in the queue and events in the sink.
 * Destroying the pipeline closes an open segment and waits for the worker, so what the worker
 * produced is read after that reset.
 */
#include "livecore/local_stt.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "livecore/log.hpp"
#include "livecore/pipeline.hpp"
#include "livecore/thread_name.hpp"
#include "pipeline/pipeline_support.hpp"

namespace livecore {
namespace {

using namespace std::chrono_literals;
using orvek::testing::drain;
using orvek::testing::mono16k;
using orvek::testing::RecordingSink;

// A recogniser that answers from a script and records what it was asked, on which thread.
class FakeStt final : public LocalStt {
 public:
  // A fail() result returns normally and the worker carries on; throws leaves transcribe by
  // exception and ends the worker.
  struct Answer {
    Result<std::string> result;
    std::chrono::milliseconds takes{0};  // advances the clock while "recognising"
    bool throws = false;
  };
  FakeStt(std::shared_ptr<ManualClock> clock, std::vector<Answer> answers)
      : clock_(std::move(clock)), answers_(std::move(answers)) {}

  Result<std::string> transcribe(std::span<const float> samples, const std::optional<std::string>& language) override {
    // Waits before taking the lock and before recording, so a held job leaves no entry in calls
    // yet.
    if (gate_) gate_->wait();
    std::lock_guard g(mu_);
    calls.push_back({samples.size(), language, current_thread_name()});
    // A script that has run out still gives non-empty text, so an unplanned extra job shows up as
    // "more" instead of failing.
    if (answers_.empty()) return std::string("more");
    Answer a = std::move(answers_.front());
    answers_.erase(answers_.begin());
    // The clock moves only here during a job, so the reported elapsed time is exactly the scripted
    // one: 250ms gives 250.
    clock_->advance(a.takes);
    if (a.throws) throw std::runtime_error("recogniser crashed");
    return a.result;
  }

  struct Call {
    std::size_t samples;
    std::optional<std::string> language;
    std::string thread;
  };
  // Written under mu_ but read by the tests without it, so read it only once the pipeline is reset
  // and the worker has ended.
  std::vector<Call> calls;
  // Not owned and read without the lock: set it before the first segment is pushed, and keep the
  // future alive until the worker has ended.
  std::shared_future<void> const* gate_ = nullptr;

 private:
  std::mutex mu_;
  std::shared_ptr<ManualClock> clock_;
  std::vector<Answer> answers_;
};

struct Rig {
  Rig(std::uint8_t channel, std::vector<FakeStt::Answer> answers, std::optional<std::string> lang = std::nullopt) {
    auto [tx, r] = bounded<proto::ClientMessage>(256);
    rx = std::move(r);
    stt = std::make_shared<FakeStt>(clock, std::move(answers));
    auto p = std::make_unique<ChannelPipeline>(channel, 300, tx, sink, std::make_unique<EnergyVad>(0.01f), clock);
    pipeline = spawn_local_stt(std::move(p), stt, lang);
  }
  // One segment: four speech frames (confirmed at once) closed by ten silent ones.
  void segment() {
    pipeline->push(mono16k(512 * 4, 0.5f));
    pipeline->push(mono16k(512 * 10, 0.0f));
  }
  // The clock and sink are initialised before the constructor body uses them. The pipeline is
  // declared last so that it is destroyed first, and its final flush still finds the receiver,
  // recogniser and sink alive.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::shared_ptr<FakeStt> stt;
  Receiver<proto::ClientMessage> rx;
  std::unique_ptr<ChannelPipeline> pipeline;
};

TEST(LocalStt, SegmentsAreRecognisedInsteadOfStreamed) {
  Rig rig(kChannelMic, {{std::string("hello there"), 250ms}}, "de");
  rig.segment();
  rig.pipeline.reset();  // waits for the worker

  const auto msgs = drain(rig.rx);
  ASSERT_EQ(msgs.size(), 1u) << "no audio frames, only the transcript";
  // Four frames of 512 samples are 2048 samples, which at 16 per millisecond end at 128. The
  // hangover goes to the recogniser but does not count in the reported times.
  EXPECT_EQ(std::get<proto::LocalTranscript>(msgs[0].msg), (proto::LocalTranscript{2, "hello there", 0, 128, true}));
  EXPECT_EQ(rig.sink->of<event::Segment>(), (std::vector<event::Segment>{{kChannelMic, 0, 128}}));
  const auto local = rig.sink->of<event::LocalTranscript>();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0], (event::LocalTranscript{"hello there", kChannelMic, 0, 128, 250}));

  ASSERT_EQ(rig.stt->calls.size(), 1u);
  EXPECT_EQ(rig.stt->calls[0].samples, 512u * 10) << "four speech frames and six of hangover";
  EXPECT_EQ(rig.stt->calls[0].language, "de");
  EXPECT_EQ(rig.stt->calls[0].thread, "orvek-stt-Mic");
}

TEST(LocalStt, EmptyLanguageGivesNoHintAndLongThreadNamesAreCut) {
  Rig rig(kChannelSpeaker, {{std::string("x")}}, "");
  rig.segment();
  rig.pipeline.reset();
  ASSERT_EQ(rig.stt->calls.size(), 1u);
  EXPECT_EQ(rig.stt->calls[0].language, std::nullopt);
  // Linux limits a thread name to 15 characters, so the last two of "orvek-stt-Speaker" are lost.
  EXPECT_EQ(rig.stt->calls[0].thread, "orvek-stt-Speak");
}

TEST(LocalStt, EmptyTextAndFailuresSendNothingButStillReport) {
  log::Capture capture;
  Rig rig(kChannelSpeaker, {{std::string("")}, {fail("model not loaded"), 40ms}});
  rig.segment();
  rig.segment();
  rig.pipeline.reset();

  EXPECT_TRUE(drain(rig.rx).empty());
  const auto local = rig.sink->of<event::LocalTranscript>();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].text, "");
  // An empty result and a failure look alike in the event; only the failure logs a warning.
  EXPECT_EQ(local[1].text, "");
  EXPECT_DOUBLE_EQ(local[1].elapsed_ms, 40.0);
  const auto warnings = capture.find("local stt failed", "livecore::engine");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].field("error"), "model not loaded");
}

TEST(LocalStt, QueuedJobsAreAllReportedBeforeTheStopReturns) {
  Rig rig(kChannelMic, {{std::string("one")}, {std::string("two")}});
  std::promise<void> open;
  const std::shared_future<void> gate = open.get_future().share();
  rig.stt->gate_ = &gate;  // the worker waits inside the first job
  rig.segment();           // first segment queued
  rig.pipeline->push(mono16k(512 * 4, 0.5f));  // second segment still open at the stop
  // Must come before the reset, which waits for a worker that is itself waiting on this gate; the
  // other order would hang.
  open.set_value();
  rig.pipeline.reset();  // flush closes it, queues its job and waits for both
  const auto local = rig.sink->of<event::LocalTranscript>();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].text, "one");
  EXPECT_EQ(local[1].text, "two");
  EXPECT_EQ(drain(rig.rx).size(), 2u);
}

TEST(LocalStt, FullCommandQueueDropsTheTranscriptButNotTheEvent) {
  log::Capture capture;
  auto clock = std::make_shared<ManualClock>();
  auto sink = std::make_shared<RecordingSink>();
  auto [tx, rx] = bounded<proto::ClientMessage>(1);
  // The receiver stays alive and undrained, so the later send meets a full queue and not a closed
  // one.
  ASSERT_EQ(tx.try_send(proto::ClientMessage{}), TrySend::Ok);  // fill it
  auto stt = std::make_shared<FakeStt>(clock, std::vector<FakeStt::Answer>{{std::string("lost")}});
  auto pipeline = spawn_local_stt(
      std::make_unique<ChannelPipeline>(kChannelMic, 300, tx, sink, std::make_unique<EnergyVad>(0.01f), clock), stt,
      std::nullopt);
  pipeline->push(mono16k(512 * 4, 0.5f));
  // No silence was pushed, so it is this flush that closes the segment and queues its job.
  pipeline.reset();
  EXPECT_EQ(capture.count("outbound full, dropping local transcript", "livecore::engine"), 1u);
  EXPECT_EQ(sink->of<event::LocalTranscript>().size(), 1u);
}

TEST(LocalStt, AWorkerThatDiedDropsLaterSegmentsWithAWarning) {
  log::Capture capture;
  Rig rig(kChannelMic, {{std::string(""), 0ms, true}});
  rig.segment();
  // Wait for the worker to end (its failure is logged after its queue is gone).
  while (capture.count("local stt worker failed", "livecore::engine") == 0) std::this_thread::yield();
  // Pushed only after the failure is logged; any earlier, the job could still enter the queue and
  // no warning would appear.
  rig.segment();
  EXPECT_EQ(capture.count("local stt worker gone, segment dropped", "livecore::engine"), 1u);
  // Segment events come from the pipeline and not from the worker, so the dropped segment is
  // reported as well.
  EXPECT_EQ(rig.sink->of<event::Segment>().size(), 2u);
  rig.pipeline.reset();
}

TEST(LocalStt, WithoutARecogniserThePipelineStreams) {
  auto [tx, rx] = bounded<proto::ClientMessage>(256);
  auto clock = std::make_shared<ManualClock>();
  auto pipeline = spawn_local_stt(
      std::make_unique<ChannelPipeline>(kChannelMic, 300, tx, nullptr, std::make_unique<EnergyVad>(0.01f), clock),
      nullptr, "en");
  pipeline->push(mono16k(512 * 4, 0.5f));
  // 2048 samples make six frames of 320, with 128 left over while the segment is open.
  EXPECT_EQ(drain(rx).size(), 6u) << "audio frames as usual";
}

}  // namespace
}  // namespace livecore
