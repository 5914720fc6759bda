/*
 * Checks that sound played on the default output can be captured again, by playing a tone and
 * measuring the loudest captured sample. `start_audio_test` claims a process-wide running flag and
 * hands the work to a detached thread. That thread starts the capture, plays the tone, stops the
 * capture and compares the peak with a threshold. The outcome, a measured level or an error,
 * leaves through `emit_audio_test` as a telemetry record and an "audio_test" event. A second flag
 * carries the cancel request to the playing loop.
 */
#include "src/audio/audio_test.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"
#include "livecore/thread_name.hpp"
#include "src/audio/system_audio.hpp"

extern "C" {
extern const unsigned char orvek_test_tone_wav[];
extern const unsigned char orvek_test_tone_wav_end[];
}

namespace orvek::audio {

namespace log = livecore::log;
using livecore::Error;
using livecore::Result;
using namespace std::chrono_literals;

namespace {

// True from a successful claim in `start_audio_test` until the test thread has sent its report, so
// at most one test runs at a time.
std::atomic<bool> g_running{false};
std::atomic<bool> g_cancel{false};

constexpr auto kLimit = 4000ms;
constexpr auto kPoll = 50ms;
// In dB relative to full scale; -50 corresponds to a peak amplitude of about 0.0032.
constexpr double kOkLevel = -50.0;
// Reported when there was no signal or the test failed. It is not a clamp: a nonzero peak below
// 0.000001 gives a lower level.
constexpr double kFloor = -120.0;

// Copies the bytes because a field inside the file need not be aligned for T. No bytes are
// swapped, so the host must be little-endian.
template <class T>
T read_le(const std::byte* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

double round_tenth(double v) { return std::round(v * 10.0) / 10.0; }

// Plays the chime on the default output until 4 s have passed or the test is cancelled.
Result<void> play_test_tone(const AudioTestApp& app) {
  auto tone = decode_wav(test_tone_wav());
  if (!tone) return livecore::fail(tone.error().context("parse test_tone.wav"));

  auto device = app.backend->default_output();
  if (!device) return livecore::fail(device.error());
  // The backend can succeed and still hand back no device, which becomes an error of its own here.
  if (!*device) return livecore::fail("no_output_device: no default output");
  auto config = app.backend->default_output_config(**device);
  if (!config) return livecore::fail(config.error().context("default output config"));

  // Playback state that must survive between callbacks. `step` is the number of tone samples to
  // advance per output frame: a 24000 Hz tone on a 48000 Hz device gives 0.5, so each sample is
  // played twice. The callback shares ownership, which keeps the tone alive as long as the
  // callback exists.
  struct Player {
    std::vector<float> tone;
    std::uint16_t channels;
    double step;
    double position = 0.0;
  };
  // The 4 s count from before the stream exists, so whoever sees the stream knows the count has begun.
  const livecore::Clock& clock = *app.clock;
  const auto start = clock.now();
  auto player = std::make_shared<Player>(
      Player{std::move(tone->samples), config->channels,
             static_cast<double>(tone->sample_rate) / static_cast<double>(config->sample_rate)});
  auto stream = app.backend->build_output_stream(
      **device, config->sample_rate, config->channels,
      [player](std::span<float> out) { fill_tone_frames(out, player->tone, player->channels, player->step, player->position); },
      [](std::string error) { log::warn(kAudioTestLogTarget, "test tone output error", {{"error", error}}); });
  if (!stream) return livecore::fail(stream.error());
  if (auto played = (*stream)->play(); !played) return livecore::fail(played.error().context("start output stream"));

  while (clock.now() - start < kLimit && !g_cancel.load()) std::this_thread::sleep_for(kPoll);
  stream->reset();
  return {};
}

void audio_test_thread(const AudioTestApp& app) {
  // A sound test that throws ends as a failed one, with the error's text.
  Result<void> r;
  if (auto error = livecore::run_guarded("sound test", [&] { r = run_audio_test(app); })) r = livecore::fail(*error);
  if (!r) {
    (void)livecore::run_guarded("sound test", [&] {
      // Reporting is guarded as well, so that an exception here cannot skip the release of the
      // running flag below.
      log::warn(kAudioTestLogTarget, "audio test failed", {{"error", r.error().chain()}});
      emit_audio_test(app, AudioTestReport{"error", false, kFloor, false, kFloor, r.error().message});
    });
  }
  // Released last, after the report, so the events of two tests cannot interleave.
  g_running.store(false);
}

}  // namespace

std::string AudioTestReport::serialize() const {
  nlohmann::ordered_json j;
  j["phase"] = phase;
  j["captured"] = captured;
  j["peakDbfs"] = peak_dbfs;
  j["ok"] = ok;
  j["levelDb"] = level_db;
  if (message) j["message"] = *message;
  // The message can carry a device's or the sound server's text in any bytes: an ill-formed byte becomes U+FFFD
  // instead of an exception on the sound test's thread.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// A peak of 1.0 gives 0 dB and 0.5 about -6 dB. Zero and NaN fail the comparison and give the
// floor, which keeps the logarithm away from zero.
double peak_level_db(float peak) { return peak > 0.0f ? 20.0 * std::log10(static_cast<double>(peak)) : kFloor; }

// The chunk's maximum is found without the lock, which is then taken once per chunk to merge it
// into the peak shared with `run_audio_test`.
void PeakProbe::push(livecore::AudioChunk chunk) {
  float m = 0.0f;
  for (float s : chunk.samples) {
    const float a = std::fabs(s);
    if (a > m) m = a;  // NaN compares false and is skipped
  }
  std::lock_guard lock(peak_->mu);
  if (m > peak_->value) peak_->value = m;
}

std::span<const std::byte> test_tone_wav() {
  return {reinterpret_cast<const std::byte*>(orvek_test_tone_wav),
          static_cast<std::size_t>(orvek_test_tone_wav_end - orvek_test_tone_wav)};
}

// Walks the RIFF chunks, then converts the samples to floats and averages the channels of each
// frame into one. Unknown chunks are skipped, and the format chunk may come before or after the
// data.
Result<MonoSound> decode_wav(std::span<const std::byte> bytes) {
  auto text = [&](std::size_t at, std::string_view tag) {
    return at + 4 <= bytes.size() && std::memcmp(bytes.data() + at, tag.data(), 4) == 0;
  };
  if (!text(0, "RIFF") || !text(8, "WAVE")) return livecore::fail("no RIFF/WAVE header");

  std::uint16_t format = 0, channels = 0, bits = 0;
  std::uint32_t rate = 0;
  bool have_fmt = false;
  std::span<const std::byte> data;
  bool have_data = false;
  std::size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const auto size = read_le<std::uint32_t>(bytes.data() + at + 4);
    const std::size_t body = at + 8;
    // Compared by subtraction, which cannot wrap because the loop condition guarantees that `body`
    // is within the file.
    if (size > bytes.size() - body) return livecore::fail("chunk runs past the end of the file");
    if (text(at, "fmt ")) {
      if (size < 16) return livecore::fail("format chunk too short");
      format = read_le<std::uint16_t>(bytes.data() + body);
      channels = read_le<std::uint16_t>(bytes.data() + body + 2);
      rate = read_le<std::uint32_t>(bytes.data() + body + 4);
      bits = read_le<std::uint16_t>(bytes.data() + body + 14);
      // The extensible format keeps the real format code in the first two bytes of its subformat
      // field, 24 bytes into the chunk.
      if (format == 0xFFFE && size >= 26) format = read_le<std::uint16_t>(bytes.data() + body + 24);
      have_fmt = true;
    } else if (text(at, "data")) {
      data = bytes.subspan(body, size);
      have_data = true;
    }
    // Chunks are padded to an even length: a 5-byte body starting at 20 puts the next chunk at 26.
    at = body + size + (size & 1u);
  }
  if (!have_fmt) return livecore::fail("no format chunk");
  if (!have_data) return livecore::fail("no data chunk");
  if (rate == 0) return livecore::fail("sample rate 0");
  const bool is_float = format == 3 && bits == 32;
  const bool is_int = format == 1 && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  if (!is_float && !is_int) return livecore::fail("unsupported sample format");

  const std::size_t width = bits / 8;
  const std::size_t count = data.size() / width;
  // Maps the integer range to -1.0 up to just under 1.0: with 16 bits the scale is 1/32768, so
  // -32768 becomes -1.0.
  const double scale = std::ldexp(1.0, -(bits - 1));
  auto sample = [&](std::size_t i) -> float {
    const std::byte* p = data.data() + i * width;
    if (is_float) return read_le<float>(p);
    switch (bits) {
      // 8-bit samples are unsigned with silence at 128, unlike the wider formats.
      case 8: return static_cast<float>((static_cast<int>(std::to_integer<std::uint8_t>(*p)) - 128) * scale);
      case 16: return static_cast<float>(read_le<std::int16_t>(p) * scale);
      case 24: {
        std::int32_t v = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(p[0]) |
                                                   (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                                   (std::to_integer<std::uint32_t>(p[2]) << 16));
        // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1.
        if (v & 0x800000) v -= 0x1000000;
        return static_cast<float>(v * scale);
      }
      default: return static_cast<float>(read_le<std::int32_t>(p) * scale);
    }
  };

  const std::size_t ch = channels == 0 ? 1 : channels;
  MonoSound out;
  out.sample_rate = rate;
  out.samples.reserve((count + ch - 1) / ch);
  for (std::size_t i = 0; i < count; i += ch) {
    double sum = 0.0;
    for (std::size_t c = 0; c < ch && i + c < count; ++c) sum += sample(i + c);
    out.samples.push_back(static_cast<float>(sum / static_cast<double>(ch)));
  }
  return out;
}

// Resamples by taking the tone sample at the truncated position, without interpolation, and writes
// it to every channel of the frame. `position` belongs to the caller so that the next buffer
// continues where this one ended. Past the end of the tone the output is silence.
void fill_tone_frames(std::span<float> out, const std::vector<float>& tone, std::uint16_t channels, double step,
                      double& position) {
  const std::size_t ch = channels == 0 ? 1 : channels;
  for (std::size_t i = 0; i < out.size(); i += ch) {
    const double index = position < 0.0 ? 0.0 : std::trunc(position);
    const float v = index < static_cast<double>(tone.size()) ? tone[static_cast<std::size_t>(index)] : 0.0f;
    for (std::size_t c = i; c < std::min(out.size(), i + ch); ++c) out[c] = v;
    position += step;
  }
}

Result<bool> audio_test_start(const AudioTestApp& app) {
  if (app.session_running && app.session_running()) {
    return livecore::fail("busy: stop the session before running the sound test");
  }
  return start_audio_test(app);
}

// The playing loop looks at the flag between sleeps of `kPoll`, so the tone ends shortly
// afterwards rather than at once. With no test running the request has no effect, as the next
// start clears it.
void audio_test_stop() { g_cancel.exchange(true); }

bool audio_test_running() { return g_running.load(); }

Result<bool> start_audio_test(const AudioTestApp& app) {
  if (g_running.exchange(true)) return livecore::fail("audio test already running");
  // Cleared only after the claim succeeded, so a refused start cannot erase a cancel meant for the
  // running test.
  g_cancel.exchange(false);
  try {
    // The thread is detached and can outlive the caller's reference, so it works on its own copy
    // of `app`.
    livecore::spawn_named("orvek-audio-test", [app] { audio_test_thread(app); }).detach();
  } catch (const std::system_error& e) {
    // No thread exists to release the claim, and without this every later start would be refused.
    g_running.exchange(false);
    return livecore::fail(Error(e.what()).context("spawn audio test thread"));
  }
  return true;
}

// Errors are returned for the calling thread function to report; only a completed measurement is
// reported here. A quiet result still counts as completed, with `ok` false, and so does a
// cancelled one, judged by the peak reached so far.
Result<void> run_audio_test(const AudioTestApp& app) {
  auto peak = std::make_shared<PeakProbe::Peak>();
  SystemAudioSource loopback(app.backend, app.clock);
  // Capture starts before playback so that the beginning of the tone is heard too.
  if (auto started = loopback.start(std::make_unique<PeakProbe>(peak)); !started) {
    return livecore::fail(started.error());
  }
  auto played = play_test_tone(app);
  // Stopped before the playback result is checked, so capture ends on failure as well.
  loopback.stop();
  if (!played) return livecore::fail(played.error().context("play test tone"));

  float value;
  {
    std::lock_guard lock(peak->mu);
    value = peak->value;
  }
  const double level = peak_level_db(value);
  const bool ok = level >= kOkLevel;  // false for NaN
  log::info(kAudioTestLogTarget, "audio test done", {{"peak_dbfs", level}, {"captured", ok}});
  emit_audio_test(app, AudioTestReport{"done", ok, level, ok, level, std::nullopt});
  return {};
}

// Telemetry and events are each optional. The telemetry record carries the phase and a level
// rounded to tenths, but not the error message.
void emit_audio_test(const AudioTestApp& app, const AudioTestReport& report) {
  if (auto t = app.telemetry ? app.telemetry() : nullptr) {
    telemetry::Properties props;
    telemetry::add_property(props, "ok", report.ok);
    telemetry::add_property(props, "level_db", round_tenth(report.level_db));
    telemetry::add_property(props, "reason", report.phase);
    telemetry::telemetry_capture(*t, "sound_test_result", std::move(props));
  }
  if (app.events) app.events->emit("audio_test", report.serialize());
}

}  // namespace orvek::audio
