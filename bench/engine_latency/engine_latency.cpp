// Time from a capture chunk's push to the arrival of its audio frame at the session service, through the whole
// engine: pipelines with Silero, the command queue, the WebSocket task, loopback TCP and the fake service.
// Two channels at real-time pace: the speaker plays the 48 kHz stereo speech fixture, the microphone the
// 16 kHz one, both as 10 ms chunks. Each iteration is one session of about five seconds.
//
// A frame is sent while the pipeline processes the chunk that completes it, so its latency is measured from the
// start of the last push on its channel before the frame arrived. Counters (over all iterations):
//   p50_us, p99_us, max_us   frame latency percentiles in microseconds (target: p99 below 5 ms)
//   frames                   frames measured
//   silero                   1 when the Silero model ran, 0 for the energy fallback
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "livecore/engine.hpp"
#include "livecore/vad.hpp"
#include "support/fake_source.hpp"
#include "support/fake_ws_service.hpp"
#include "vad/speech_fixture.hpp"

namespace {

using orvek::testing::FakeSource;
using orvek::testing::FakeWsService;
using steady = std::chrono::steady_clock;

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
    auto speaker = std::make_unique<FakeSource>(speaker_options);
    auto mic = std::make_unique<FakeSource>(mic_options);
    FakeSource* sources[2] = {speaker.get(), mic.get()};
    engine.register_source(livecore::kChannelSpeaker, std::move(speaker));
    engine.register_source(livecore::kChannelMic, std::move(mic));
    state.ResumeTiming();

    if (!engine.start_session("bench", "token")) {
      state.SkipWithError("session did not start");
      return;
    }
    sources[0]->wait_pushed();
    sources[1]->wait_pushed();
    engine.stop_session();
    service.wait_until([&] { return service.ended_connections() == 1; }, std::chrono::seconds(15));

    state.PauseTiming();
    const std::vector<steady::time_point> pushes[2] = {sources[0]->push_times(), sources[1]->push_times()};
    for (const auto& frame : service.frames()) {
      if (!frame.message) continue;
      const auto* audio = std::get_if<livecore::proto::AudioFrame>(&frame.message->msg);
      if (audio == nullptr || audio->channel < 1 || audio->channel > 2) continue;
      const auto& times = pushes[audio->channel - 1];
      auto it = std::upper_bound(times.begin(), times.end(), frame.received_at);
      if (it == times.begin()) continue;
      --it;
      if (it + 1 == times.end() && frame.received_at - *it > std::chrono::milliseconds(50)) continue;  // the flush
      latencies_us.push_back(std::chrono::duration<double, std::micro>(frame.received_at - *it).count());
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
