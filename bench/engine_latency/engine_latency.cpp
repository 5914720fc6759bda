// Time from a capture chunk's push to the arrival of its audio frame at the session service, through the whole
// engine: pipelines with Silero, the command queue, the WebSocket task, loopback TCP and the fake service.
// Two channels at real-time pace: the speaker plays the 48 kHz stereo speech fixture, the microphone the
// 16 kHz one, both as 10 ms chunks. Each iteration is one session of about five seconds.
//
// A frame is made while the pipeline processes a chunk (the chunk that completes it, or for the audio before
// a confirmed speech start, the chunk that confirms it). Each frame is charged to that chunk: around every push
// the source notes when it began and the seq the pipeline's next frame will carry once it has returned, so a
// frame's seq names the push that produced it. Frames of the final flush (made by the stop, not by a push) are
// left out. Counters (over all iterations):
//   p50_us, p99_us, max_us   frame latency percentiles in microseconds (target: p99 below 5 ms)
//   frames                   frames measured
//   silero                   1 when the Silero model ran, 0 for the energy fallback
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "livecore/engine.hpp"
#include "livecore/pipeline.hpp"
#include "livecore/vad.hpp"
#include "support/fake_source.hpp"
#include "support/fake_ws_service.hpp"
#include "vad/speech_fixture.hpp"

namespace {

using orvek::testing::FakeSource;
using orvek::testing::FakeWsService;
using steady = std::chrono::steady_clock;

// One push as the pipeline saw it.
struct PushTag {
  steady::time_point began;
  std::uint32_t next_seq = 0;  // frames with a lower seq (and not an earlier push's) came from this push
};

// Passes the chunks to the engine's pipeline and tags every push.
class TaggingSink final : public livecore::AudioSink {
 public:
  TaggingSink(std::unique_ptr<livecore::AudioSink> inner, std::vector<PushTag>& tags)
      : inner_(std::move(inner)), pipeline_(dynamic_cast<livecore::ChannelPipeline*>(inner_.get())), tags_(tags) {}

  void push(livecore::AudioChunk chunk) override {
    const auto began = steady::now();
    inner_->push(std::move(chunk));
    tags_.push_back(PushTag{began, pipeline_ != nullptr ? pipeline_->next_seq() : 0});
  }

 private:
  std::unique_ptr<livecore::AudioSink> inner_;
  livecore::ChannelPipeline* pipeline_;
  std::vector<PushTag>& tags_;
};

// A fake source whose sink is wrapped in a TaggingSink. The tags are written on the capture thread and read
// once stop() has joined it.
class TaggingSource final : public livecore::AudioSource {
 public:
  explicit TaggingSource(FakeSource::Options options) : inner_(std::move(options)) {}

  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink> sink) override {
    tags_.clear();
    return inner_.start(std::make_unique<TaggingSink>(std::move(sink), tags_));
  }
  void stop() override { inner_.stop(); }

  FakeSource& inner() { return inner_; }
  [[nodiscard]] const std::vector<PushTag>& tags() const { return tags_; }

 private:
  FakeSource inner_;
  std::vector<PushTag> tags_;
};

FakeSource::Options realtime(const std::string& fixture, bool from_mic) {
  const auto wav = orvek::testing::read_wav(fixture);
  FakeSource::Options o;
  o.samples = std::make_shared<const std::vector<float>>(wav.samples);
  o.sample_rate = wav.sample_rate;
  o.channels = wav.channels;
  o.speed = 1.0;
  o.from_mic = from_mic;
  return o;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

// The push that produced the frame with `seq`; nullptr for a frame of the final flush.
const PushTag* producer(const std::vector<PushTag>& tags, std::uint32_t seq) {
  const auto it = std::upper_bound(tags.begin(), tags.end(), seq,
                                   [](std::uint32_t s, const PushTag& t) { return s < t.next_seq; });
  return it == tags.end() ? nullptr : &*it;
}

void BM_EngineChunkToFrame(benchmark::State& state) {
  const auto speaker_options = realtime("speech_48k_stereo.wav", false);
  const auto mic_options = realtime("speech_16k_mono.wav", true);
  const bool silero = livecore::create_vad()->name() == "silero";

  std::vector<double> latencies_us;
  for (auto _ : state) {
    state.PauseTiming();
    FakeWsService service;
    livecore::EngineConfig config;
    config.ws_url = service.url();
    config.client_version = "bench";
    config.target_lang = "ru";
    livecore::Engine engine(config);
    auto speaker = std::make_unique<TaggingSource>(speaker_options);
    auto mic = std::make_unique<TaggingSource>(mic_options);
    TaggingSource* sources[2] = {speaker.get(), mic.get()};
    engine.register_source(livecore::kChannelSpeaker, std::move(speaker));
    engine.register_source(livecore::kChannelMic, std::move(mic));
    state.ResumeTiming();

    if (!engine.start_session("bench", "token")) {
      state.SkipWithError("session did not start");
      return;
    }
    sources[0]->inner().wait_pushed();
    sources[1]->inner().wait_pushed();
    engine.stop_session();
    service.wait_until([&] { return service.ended_connections() == 1; }, std::chrono::seconds(15));

    state.PauseTiming();
    for (const auto& frame : service.frames()) {
      if (!frame.message) continue;
      const auto* audio = std::get_if<livecore::proto::AudioFrame>(&frame.message->msg);
      if (audio == nullptr || audio->channel < 1 || audio->channel > 2) continue;
      const PushTag* push = producer(sources[audio->channel - 1]->tags(), audio->seq);
      if (push == nullptr) continue;  // the flush
      latencies_us.push_back(std::chrono::duration<double, std::micro>(frame.received_at - push->began).count());
    }
    state.ResumeTiming();
  }
  state.counters["p50_us"] = percentile(latencies_us, 0.50);
  state.counters["p99_us"] = percentile(latencies_us, 0.99);
  state.counters["max_us"] = percentile(latencies_us, 1.0);
  state.counters["frames"] = static_cast<double>(latencies_us.size());
  state.counters["silero"] = silero ? 1.0 : 0.0;
}

BENCHMARK(BM_EngineChunkToFrame)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
