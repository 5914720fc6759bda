// Converts and segments 60 s of 48 kHz stereo speech and silence with Silero, fed the way a capture thread
// feeds it (10 ms chunks). Counters:
//   realtime_x           seconds of audio processed per second of CPU
//   model_us_per_window  CPU time of one Silero call (one 512-sample window)
//   overhead_pct         CPU spent outside the model, as a percentage of the CPU spent in it
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "livecore/audio_convert.hpp"
#include "livecore/segmenter.hpp"
#include "livecore/vad.hpp"
#include "vad/speech_fixture.hpp"

namespace {

std::int64_t thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The steady clock: cheap to read (the thread CPU clock costs a system call, which would show up as overhead).
// The model runs on the calling thread (one intra-op thread), so its elapsed time is its CPU time.
std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Measures the time spent in the wrapped detector.
class TimedVad final : public livecore::Vad {
 public:
  TimedVad(std::unique_ptr<livecore::Vad> inner, std::int64_t& ns, std::int64_t& calls)
      : inner_(std::move(inner)), ns_(ns), calls_(calls) {}
  float speech_prob(std::span<const float> frame) override {
    const auto t0 = steady_ns();
    const float p = inner_->speech_prob(frame);
    ns_ += steady_ns() - t0;
    ++calls_;
    return p;
  }
  [[nodiscard]] std::string_view name() const override { return inner_->name(); }

 private:
  std::unique_ptr<livecore::Vad> inner_;
  std::int64_t& ns_;
  std::int64_t& calls_;
};

// 60 s of the two-phrase fixture, repeated.
const orvek::testing::Wav& sixty_seconds() {
  static const orvek::testing::Wav wav = [] {
    const auto one = orvek::testing::read_wav("speech_48k_stereo.wav");
    orvek::testing::Wav out;
    out.sample_rate = one.sample_rate;
    out.channels = one.channels;
    const std::size_t want = std::size_t{60} * one.sample_rate * one.channels;
    while (out.samples.size() < want) {
      const std::size_t n = std::min(one.samples.size(), want - out.samples.size());
      out.samples.insert(out.samples.end(), one.samples.begin(), one.samples.begin() + static_cast<std::ptrdiff_t>(n));
    }
    return out;
  }();
  return wav;
}

void BM_ConvertAndSegment(benchmark::State& state) {
  const auto& wav = sixty_seconds();
  {
    auto probe = livecore::create_vad();
    if (probe->name() != "silero") {
      state.SkipWithError("silero unavailable: run scripts/setup");
      return;
    }
  }
  // The chunks the capture thread hands over, made before the clock runs: capture is not the pipeline's cost.
  std::vector<livecore::AudioChunk> chunks;
  const std::size_t chunk_frames = wav.sample_rate / 100;
  for (std::size_t at = 0; at < wav.frames(); at += chunk_frames) {
    const std::size_t n = std::min(chunk_frames, wav.frames() - at);
    livecore::AudioChunk chunk;
    chunk.samples.assign(wav.samples.begin() + static_cast<std::ptrdiff_t>(at * wav.channels),
                         wav.samples.begin() + static_cast<std::ptrdiff_t>((at + n) * wav.channels));
    chunk.t_ms = at * 1000 / wav.sample_rate;
    chunk.sample_rate = wav.sample_rate;
    chunk.channels = wav.channels;
    chunks.push_back(std::move(chunk));
  }
  std::int64_t cpu_ns = 0, total_ns = 0, model_ns = 0, windows = 0, segments = 0;
  for (auto _ : state) {
    livecore::Resampler resampler;
    livecore::Segmenter segmenter(std::make_unique<TimedVad>(livecore::create_vad(), model_ns, windows), 16000, 300);
    const auto cpu0 = thread_cpu_ns();
    const auto t0 = steady_ns();
    for (const auto& chunk : chunks) {
      for (const auto& ev : segmenter.push(livecore::to_mono_16k(resampler, chunk))) {
        segments += std::holds_alternative<livecore::segment::SpeechEnd>(ev) ? 1 : 0;
      }
    }
    for (const auto& ev : segmenter.flush()) segments += std::holds_alternative<livecore::segment::SpeechEnd>(ev) ? 1 : 0;
    total_ns += steady_ns() - t0;
    cpu_ns += thread_cpu_ns() - cpu0;
  }
  const double audio_s = static_cast<double>(wav.frames()) / wav.sample_rate * static_cast<double>(state.iterations());
  state.counters["realtime_x"] = audio_s / (static_cast<double>(cpu_ns) / 1e9);
  state.counters["model_us_per_window"] = static_cast<double>(model_ns) / 1e3 / static_cast<double>(windows);
  state.counters["overhead_pct"] = 100.0 * static_cast<double>(total_ns - model_ns) / static_cast<double>(model_ns);
  state.counters["segments_per_run"] = static_cast<double>(segments) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ConvertAndSegment)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
