// Capture against real sound servers: the device list, the system-sound loopback following the default output,
// the microphone, restarts of devices and of the server, and a frozen or unlinking server. Most tests run
// against both the PulseAudio daemon and PipeWire's pulse server with the same devices; they check what a user
// relies on, not how one server mixes (PipeWire mixes a stereo monitor to mono as (L+R)/sqrt 2).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "capture_helpers.hpp"
#include "livecore/log.hpp"
#include "src/audio/devices.hpp"
#include "src/audio/mic.hpp"
#include "src/audio/system_audio.hpp"
#include "src/platform/pulse_backend.hpp"
#include "support/pulse_daemon.hpp"

namespace orvek::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::PulseDaemon;
using testing::SoundServer;
using testing::recording_sink;
using testing::SinkLog;

// Runs the device list, MicSource and SystemAudioSource through PulseBackend against sound servers
// started for each test. Tests change the server from outside, by loading or unloading modules,
// playing tones, or killing and freezing it, then poll the recording sink, the captured log and
// the status handler until the capture threads have reacted. Log lines mark the stages of a
// restart, and peak levels show that real sound arrives afterwards. A test that restarts a source
// clears the recorded chunks before it checks for new sound, because older chunks could satisfy
// the check.
constexpr std::string_view kMic = "orvek_desktop_lib::audio::mic";
// Log target of the system-sound loopback, kept apart from the microphone's so that lines of the
// two sources are counted separately.
constexpr std::string_view kLoop = "orvek_desktop_lib::audio::linux";

// Largest absolute sample over all chunks. An empty list gives 0, so a poll for a level simply
// goes on until sound arrives.
float peak_of(const std::vector<livecore::AudioChunk>& chunks) {
  float peak = 0.0f;
  for (const auto& c : chunks) {
    for (float s : c.samples) peak = std::max(peak, std::fabs(s));
  }
  return peak;
}

// A macro because ASSERT_TRUE returns from the function it stands in; inside a helper it would
// leave only the helper and the test would run on.
#define REQUIRE_DAEMON(d) ASSERT_TRUE((d).ok()) << (d).error()

TEST(PulseDevices, ListsTheDaemonsDevicesWithDefaults) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  // A second output, so that the default mark has somewhere to move.
  ASSERT_TRUE(daemon.load_module("module-null-sink", "sink_name=headphones sink_properties=device.description=Headphones"));
  platform::PulseBackend backend;

  auto devices = list_devices(backend);
  ASSERT_TRUE(devices) << devices.error().chain();
  // Monitors of sinks are not microphones.
  ASSERT_EQ(devices->inputs.size(), 1u);
  EXPECT_EQ(devices->inputs[0].name, PulseDaemon::kMicName);
  EXPECT_EQ(devices->inputs[0].id, PulseDaemon::kMicName);
  EXPECT_TRUE(devices->inputs[0].is_default);
  ASSERT_EQ(devices->outputs.size(), 2u);
  EXPECT_EQ(devices->outputs[0].name, "Speakers");
  EXPECT_TRUE(devices->outputs[0].is_default);
  EXPECT_EQ(devices->outputs[1].name, "Headphones");
  EXPECT_FALSE(devices->outputs[1].is_default);

  ASSERT_EQ(daemon.pactl({"set-default-sink", "headphones"}).first, 0);
  // The same backend object must report the new default, so the list may not come from an earlier
  // answer.
  devices = list_devices(backend);
  ASSERT_TRUE(devices);
  EXPECT_FALSE(devices->outputs[0].is_default);
  EXPECT_TRUE(devices->outputs[1].is_default);
}

TEST(PulseDevices, NoOutputDevice) {
  PulseDaemon daemon(PulseDaemon::Options{.speakers = false, .mic = true});
  REQUIRE_DAEMON(daemon);
  platform::PulseBackend backend;
  auto devices = list_devices(backend);
  ASSERT_TRUE(devices) << devices.error().chain();
  // Having no outputs is a valid, empty list and not an error. Only starting a capture on the
  // missing output fails.
  EXPECT_TRUE(devices->outputs.empty());
  ASSERT_EQ(devices->inputs.size(), 1u);
  EXPECT_TRUE(devices->inputs[0].is_default);

  // The loopback has nothing to record.
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  auto r = loopback.start(std::move(sink));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "capture_failed: no_output_device: no default output");
  EXPECT_TRUE(seen->released);
}

TEST(PulseDevices, UnreachableServerIsAnError) {
  testing::TempDir dir;
  // The directory is new and nothing listens at this path, so connecting fails.
  platform::PulseBackend backend("unix:" + (dir / "missing").string());
  auto devices = list_devices(backend);
  ASSERT_FALSE(devices);
  // The outer message names the step that failed, here the list of inputs; the cause stands
  // further down the chain.
  EXPECT_EQ(devices.error().message, "input devices");
  EXPECT_THAT(devices.error().chain(), ::testing::HasSubstr("connect to PulseAudio"));
}


// For tests that start their own PulseDaemon in the test body. The preferred name is reset in
// SetUp, so one set by an earlier test does not carry over.
class PulseMic : public ::testing::Test {
 protected:
  void SetUp() override {
    set_preferred_mic(std::nullopt);
    // Called on the microphone's thread, hence the lock: false for a restart that worked, true for
    // giving up.
    set_mic_status_handler([this](bool lost) {
      std::lock_guard lock(mu);
      statuses.push_back(lost);
    });
  }
  // The handler points at this fixture and has to go before the fixture does.
  void TearDown() override { set_mic_status_handler({}); }
  std::vector<bool> status() {
    std::lock_guard lock(mu);
    return statuses;
  }
  std::mutex mu;
  std::vector<bool> statuses;
};

TEST_F(PulseMic, RecordsTheSineSource) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  set_preferred_mic(PulseDaemon::kMicName);
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // 24000 mono samples at 48000 Hz are half a second of sound, enough for the sine to show its
  // peak.
  ASSERT_TRUE(eventually([&] { return seen->total_samples() >= 24000; }));
  auto chunks = seen->snapshot();
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 1);
  EXPECT_TRUE(chunks[0].from_mic);
  EXPECT_GT(peak_of(chunks), 0.1f);
  EXPECT_LE(peak_of(chunks), 1.0f);
  EXPECT_LE(chunks.front().t_ms, chunks.back().t_ms);
  auto line = logs.find("mic stream", kMic).at(0);
  EXPECT_EQ(line.field("device"), PulseDaemon::kMicName);
  EXPECT_EQ(line.field("default"), "true");
  EXPECT_EQ(line.field("format"), "F32");
  // The chosen name is connected, so the fallback warning must not appear although the same device
  // is also the default.
  EXPECT_EQ(logs.count("the microphone chosen in Settings is not connected; using the system default"), 0u);
  mic.stop();
  EXPECT_TRUE(seen->released);
}

TEST_F(PulseMic, UnloadedSourceFailsTheStreamAndTheSourceRestarts) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  // No clock is passed, so the back-off passes in real time here.
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));

  ASSERT_TRUE(daemon.unload_module(*daemon.mic_module()));
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream error", kMic) == 1; }));
  // Only the null sink's monitor is left, which is no microphone: the first reopen fails.
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) == 1; }));
  EXPECT_EQ(logs.find("mic stream restart failed", kMic).at(0).field("error"), "no_input_device: no default microphone");

  // The rate differs from the first source's 48000 on purpose: a chunk at 44100 can only come from
  // the reopened stream.
  ASSERT_TRUE(daemon.load_module("module-sine-source", "source_name=mic2 rate=44100 frequency=880"));
  ASSERT_EQ(daemon.pactl({"set-default-source", "mic2"}).first, 0);
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restarted", kMic) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{false}; }));
  // Chunks of the old stream are still recorded; without this the wait below would end at once and
  // might read one of them.
  seen->clear();
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));
  EXPECT_EQ(seen->snapshot().back().sample_rate, 44100u);
  mic.stop();
}

TEST_F(PulseMic, SourceThatNeverComesBackEndsInGiveUp) {
  PulseDaemon daemon;
  REQUIRE_DAEMON(daemon);
  livecore::log::Capture logs;
  // The eight waits add up to 26.3 s (0.55 + 0.85 + 1.45 + 2.65 + 5.05 + 3 × 5.25), so the clock
  // is moved by hand.
  auto clock = std::make_shared<livecore::ManualClock>();
  MicSource mic(std::make_shared<platform::PulseBackend>(), std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // The daemon itself stays up, so each reopen reaches it and fails for want of a microphone.
  ASSERT_TRUE(daemon.unload_module(*daemon.mic_module()));

  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    std::optional<livecore::Clock::time_point> deadline;
    ASSERT_TRUE(eventually([&] { return (deadline = mic.backoff_deadline()).has_value(); }));
    clock->set(*deadline);
    // The thread must have finished this attempt before the next round reads a deadline.
    ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) == std::size_t(attempt + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream keeps failing; giving up", kMic) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{true}; }));
  EXPECT_TRUE(eventually([&] { return seen->released.load(); }));
  mic.stop();
}

// A server that accepts every connection and hangs up at once: each connection attempt fails.
class HangUpServer {
 public:
  // Binds and listens before the thread starts, so clients can connect as soon as the constructor
  // returns. If either call fails no thread is started, which the destructor allows for.
  explicit HangUpServer(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf keeps the path within sun_path and ends it with a null byte.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The destructor's last connection arrives like any other, so the flag is what tells the
        // loop to end.
        if (stopping_) {
          ::close(c);
          return;
        }
        ::close(c);
      }
    });
  }
  // The order matters: the flag is set before the thread is woken, so the thread sees it, and the
  // listening socket is closed only after the join, so the thread never calls accept on a closed
  // descriptor.
  ~HangUpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // accept() on a listening socket is not woken by shutdown everywhere: one last connection does it.
    const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    (void)::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(c);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  // Atomic because the destructor writes it while the accepting thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(PulseDevices, ThreadsConnectingAtOnceToAFailingServerEachGetTheError) {
  testing::TempDir dir;
  const auto socket = dir / "native";
  // Declared before the backend so that it is destroyed after it and keeps answering for as long
  // as the backend exists.
  HangUpServer hang_up(socket);
  platform::PulseBackend backend("unix:" + socket.string());
  // The microphone and the loopback share one backend; both keep asking while the connection fails.
  for (int round = 0; round < 20; ++round) {
    // Each round has four callers on one backend, two asking for the input and two for the output,
    // so connection attempts overlap.
    std::vector<std::future<bool>> callers;
    for (int i = 0; i < 4; ++i) {
      // launch::async gives each caller a thread of its own; a deferred call would run only at
      // get(), one after the other. i is copied because the loop changes it while the callers run.
      callers.push_back(std::async(std::launch::async, [&, i] {
        auto r = i % 2 == 0 ? backend.default_input() : backend.default_output();
        return !r && r.error().message.starts_with("connect to PulseAudio");
      }));
    }
    // get() waits for the caller, so a round is over before the next begins.
    for (auto& f : callers) EXPECT_TRUE(f.get());
  }
}

// ---- against both servers

class OnServer : public ::testing::TestWithParam<SoundServer::Kind> {
 protected:
  void SetUp() override {
    set_preferred_mic(std::nullopt);
    set_mic_status_handler([this](bool lost) {
      std::lock_guard lock(mu_);
      statuses_.push_back(lost);
    });
    // Started here and not in a constructor, since a failed ASSERT in SetUp keeps the test body
    // from running.
    server_.emplace(GetParam());
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override { set_mic_status_handler({}); }

  // Valid only after SetUp has filled server_.
  SoundServer& server() { return *server_; }
  std::vector<bool> status() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  // A tone played into the microphone's feed, or on a sink.
  std::optional<testing::ChildProcess> play_tone(const std::string& sink, double seconds = 1.0,
                                                 double amplitude = 0.5) {
    // The counter gives each tone its own file, so a new tone never overwrites one that is still
    // playing.
    const auto wav = server().dir() / ("tone-" + std::to_string(tones_++) + ".wav");
    testing::write_sine_wav(wav, 440.0, amplitude, seconds);
    return server().play(wav, sink);
  }

  // Declared before logs, so the server is stopped after the log capture has ended.
  std::optional<SoundServer> server_;
  livecore::log::Capture logs;

 private:
  std::mutex mu_;
  std::vector<bool> statuses_;
  int tones_ = 0;
};

std::string server_name(const ::testing::TestParamInfo<SoundServer::Kind>& info) { return kind_name(info.param); }

INSTANTIATE_TEST_SUITE_P(Servers, OnServer,
                         ::testing::Values(SoundServer::Kind::PulseAudio, SoundServer::Kind::PipeWire), server_name);

// The pointer refers into the list passed in, so it is good only while that list lives and is not
// changed. A name that is not found gives nullptr.
const AudioDevice* named(const std::vector<AudioDevice>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const AudioDevice& d) { return d.name == name; });
  return it == list.end() ? nullptr : &*it;
}

TEST_P(OnServer, ListsDevicesWithTheDefaultsMarked) {
  ASSERT_TRUE(server().load_module("module-null-sink", "sink_name=headphones sink_properties=device.description=Headphones"));
  platform::PulseBackend backend;
  auto devices = list_devices(backend);
  ASSERT_TRUE(devices) << devices.error().chain();
  // Monitors of sinks are not microphones.
  ASSERT_EQ(devices->inputs.size(), 1u);
  EXPECT_EQ(devices->inputs[0].name, SoundServer::kMicrophone);
  EXPECT_TRUE(devices->inputs[0].is_default);
  // Speakers, headphones and the sink that feeds the microphone. They are looked up by name
  // because the two servers need not list them in the same order.
  ASSERT_EQ(devices->outputs.size(), 3u);
  for (const char* name : {SoundServer::kSpeakers, SoundServer::kMicFeed, "Headphones"}) {
    const auto* d = named(devices->outputs, name);
    ASSERT_NE(d, nullptr) << name;
    EXPECT_EQ(d->is_default, std::string(name) == SoundServer::kSpeakers) << name;
  }

  ASSERT_EQ(server().pactl({"set-default-sink", "headphones"}).first, 0);
  // Polled, since the new default may take a moment to show up in the list.
  ASSERT_TRUE(eventually([&] {
    auto now = list_devices(backend);
    return now && named(now->outputs, "Headphones") && named(now->outputs, "Headphones")->is_default &&
           !named(now->outputs, SoundServer::kSpeakers)->is_default;
  }));
}

TEST_P(OnServer, LoopbackHearsWhatPlaysAndSilenceAsSilence) {
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(sink)));
  // Read without polling, so start() must have opened the device and logged it before it returns.
  EXPECT_EQ(logs.find("loopback", kLoop).at(0).field("device"), SoundServer::kSpeakers);

  // Nothing plays: a quarter of a second of silence.
  ASSERT_TRUE(eventually([&] { return seen->total_samples() >= 12000; }));
  auto quiet = seen->snapshot();
  // Nearly zero rather than exactly zero, which leaves room for tiny values from the server's
  // mixing.
  EXPECT_LT(peak_of(quiet), 1e-4f);
  for (const auto& c : quiet) {
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.channels, 1);
    EXPECT_FALSE(c.from_mic);
  }
  {
    // The capture thread is still adding to push_threads, so it is read under the log's own mutex.
    std::lock_guard lock(seen->mu);
    for (const auto& t : seen->push_threads) EXPECT_EQ(t, "orvek-wasapi-lo");
  }

  // A 0.5 tone comes back clearly (0.5 through PulseAudio's mix to mono, 0.71 through PipeWire's), never clipped.
  auto player = play_tone("speakers", 0.5);
  ASSERT_TRUE(player);
  // 0.45 lies just below the weaker of the two expected levels, 0.5.
  ASSERT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.45f; }));
  // Lets the whole tone play before the upper bound is checked. That bound sits just above
  // PipeWire's (0.5 + 0.5) / 1.414 = 0.707.
  EXPECT_EQ(player->wait(), 0);
  EXPECT_LT(peak_of(seen->snapshot()), 0.75f);

  loopback.stop();
  EXPECT_TRUE(seen->released);
  EXPECT_EQ(seen->release_thread, "orvek-wasapi-lo");
}

TEST_P(OnServer, LoopbackFollowsTheDefaultOutput) {
  // The module handle is kept so that the device can be removed later in the test.
  auto headphones =
      server().load_module("module-null-sink", "sink_name=headphones sink_properties=device.description=Headphones");
  ASSERT_TRUE(headphones);
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(sink)));
  ASSERT_TRUE(eventually([&] { return seen->count() > 0; }));

  ASSERT_EQ(server().pactl({"set-default-sink", "headphones"}).first, 0);
  ASSERT_TRUE(eventually(
      [&] { return logs.count("default output device changed, re-initialising loopback", kLoop) == 1; }));
  // One "loopback" line is logged for each open: the first from the start, the second from the
  // change of default.
  ASSERT_TRUE(eventually([&] { return logs.count("loopback", kLoop) == 2; }));
  EXPECT_EQ(logs.find("loopback", kLoop).at(1).field("device"), "Headphones");

  // Capture goes on from the new device, its time still counted from the thread's start.
  const auto before = seen->snapshot().back().t_ms;
  // The amplitude is 0.25, so the threshold of 0.2 is passed with either server's mix.
  auto player = play_tone("headphones", 1.0, 0.25);
  ASSERT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.2f; }));
  // If the reopen set the time back to zero, this would fall behind the value taken before.
  EXPECT_GT(seen->snapshot().back().t_ms, before);

  // The device goes away: capture comes back on the default output the server picks then.
  player->wait();
  ASSERT_TRUE(server().unload_module(*headphones));
  // The server may pass through another output before it settles, so only the last line has to
  // name the speakers.
  ASSERT_TRUE(eventually([&] {
    auto lines = logs.find("loopback", kLoop);
    return lines.size() >= 3 && lines.back().field("device") == SoundServer::kSpeakers;
  }));
  // The tone heard on the headphones also exceeded 0.2 and would satisfy the next check without
  // any new sound.
  seen->clear();
  auto again = play_tone("speakers", 1.0, 0.25);
  EXPECT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.2f; }));
  loopback.stop();
}

TEST_P(OnServer, MicrophoneRecordsWhatReachesIt) {
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // The microphone records from the micfeed sink, so a tone played there is what it hears.
  auto player = play_tone("micfeed");
  ASSERT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.4f; }));
  auto chunks = seen->snapshot();
  EXPECT_EQ(chunks[0].sample_rate, 48000u);
  EXPECT_EQ(chunks[0].channels, 1);
  EXPECT_TRUE(chunks[0].from_mic);
  // The tone's amplitude is 0.5, so this bound catches a signal that was amplified on its way.
  EXPECT_LE(peak_of(chunks), 0.55f);
  EXPECT_LE(chunks.front().t_ms, chunks.back().t_ms);
  auto line = logs.find("mic stream", kMic).at(0);
  EXPECT_EQ(line.field("device"), SoundServer::kMicrophone);
  EXPECT_EQ(line.field("default"), "true");
  EXPECT_EQ(line.field("format"), "F32");
  mic.stop();
  EXPECT_TRUE(seen->released);
}

TEST_P(OnServer, ChosenMicrophoneGoneFallsBackToTheDefault) {
  // A second microphone on the same feed, so a tone on micfeed is still heard after the fallback.
  auto headset = server().load_module(
      "module-remap-source", "source_name=headset master=micfeed.monitor channels=1 source_properties=device.description=Headset");
  ASSERT_TRUE(headset);
  set_preferred_mic("Headset");
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  EXPECT_EQ(logs.find("mic stream", kMic).at(0).field("device"), "Headset");
  EXPECT_EQ(logs.find("mic stream", kMic).at(0).field("default"), "false");

  // The headset is unplugged: the stream fails and the source reopens on the system default.
  ASSERT_TRUE(server().unload_module(*headset));
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream error", kMic) == 1; }));
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restarted", kMic) == 1; }));
  // Exactly one warning: the first start found the headset, and only the reopen had to fall back.
  EXPECT_EQ(logs.count("the microphone chosen in Settings is not connected; using the system default", kMic), 1u);
  EXPECT_EQ(logs.find("mic stream", kMic).back().field("device"), SoundServer::kMicrophone);
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{false}; }));
  // Makes sure the tone below is heard through the reopened stream.
  seen->clear();
  auto player = play_tone("micfeed");
  EXPECT_TRUE(eventually([&] { return peak_of(seen->snapshot()) > 0.4f; }));
  mic.stop();
}

TEST_P(OnServer, CaptureComesBackAfterTheServerRestarts) {
  // Each source has its own backend and so its own connection; both have to notice the loss and
  // recover by themselves.
  MicSource mic(std::make_shared<platform::PulseBackend>());
  auto [mic_sink, mic_seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(mic_sink)));
  SystemAudioSource loopback(std::make_shared<platform::PulseBackend>());
  auto [loop_sink, loop_seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(loop_sink)));

  ASSERT_TRUE(server().kill_server());
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream error", kMic) == 1; }));
  ASSERT_TRUE(eventually([&] { return logs.count("loopback restarting", kLoop) >= 1; }));
  // While the server is down (three reopens of the microphone, some 3 s), a reopen fails for that reason,
  // not for want of a microphone, and the loopback's retry warning is not repeated every 500 ms.
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) >= 3; }));
  for (const auto& line : logs.find("mic stream restart failed", kMic)) {
    EXPECT_THAT(line.field("error").value_or(""), ::testing::HasSubstr("connect to PulseAudio"));
  }
  // Restart lines may also carry other errors, such as the one that ended the stream, so only the
  // refused connections are counted.
  std::size_t refused = 0;
  for (const auto& line : logs.find("loopback restarting", kLoop)) {
    refused += line.field("error") == "connect to PulseAudio: Connection refused" ? 1 : 0;
  }
  EXPECT_EQ(refused, 1u);

  // Three of the microphone's eight attempts are used up by now, which leaves five for finding the
  // server again.
  ASSERT_TRUE(server().start_server());
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream restarted", kMic) == 1; }));
  // The first line dates from the start; a second one means that the loopback has reopened.
  ASSERT_TRUE(eventually([&] { return logs.count("loopback", kLoop) >= 2; }));
  mic_seen->clear();
  loop_seen->clear();
  auto to_mic = play_tone("micfeed");
  auto to_speakers = play_tone("speakers");
  EXPECT_TRUE(eventually([&] { return peak_of(mic_seen->snapshot()) > 0.4f; }));
  EXPECT_TRUE(eventually([&] { return peak_of(loop_seen->snapshot()) > 0.4f; }));
  mic.stop();
  loopback.stop();
}

TEST_P(OnServer, MicrophoneThatNeverComesBackEndsInGiveUp) {
  auto clock = std::make_shared<livecore::ManualClock>();
  MicSource mic(std::make_shared<platform::PulseBackend>(), std::nullopt, clock);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(sink)));
  // The whole server goes away and not just the source, so here each reopen fails at the
  // connection. The give-up must come after the same eight attempts.
  ASSERT_TRUE(server().kill_server());

  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    std::optional<livecore::Clock::time_point> deadline;
    ASSERT_TRUE(eventually([&] { return (deadline = mic.backoff_deadline()).has_value(); }));
    clock->set(*deadline);
    ASSERT_TRUE(eventually([&] { return logs.count("mic stream restart failed", kMic) == std::size_t(attempt + 1); }));
  }
  ASSERT_TRUE(eventually([&] { return logs.count("mic stream keeps failing; giving up", kMic) == 1; }));
  EXPECT_TRUE(eventually([&] { return status() == std::vector<bool>{true}; }));
  EXPECT_TRUE(eventually([&] { return seen->released.load(); }));
  mic.stop();
}

TEST_P(OnServer, FrozenServerDoesNotHoldUpTheStop) {
  using namespace std::chrono_literals;
  // 500 ms is the longest the backend waits for an answer; the same number appears in the message
  // checked below. Both sources share this backend.
  auto backend = std::make_shared<platform::PulseBackend>(std::string(), 500ms);
  SystemAudioSource loopback(backend);
  auto [sink, seen] = recording_sink();
  ASSERT_TRUE(loopback.start(std::move(sink)));
  MicSource mic(backend);
  auto [mic_sink, mic_seen] = recording_sink();
  ASSERT_TRUE(mic.start(std::move(mic_sink)));
  // Both streams must be delivering before the freeze, so that each stop has a live stream to
  // close.
  ASSERT_TRUE(eventually([&] { return seen->count() > 0 && mic_seen->count() > 0; }));

  ASSERT_TRUE(server().freeze());
  // The loopback's once-a-second look at the default output gets no answer: that is the failure reported.
  ASSERT_TRUE(eventually([&] { return logs.count("loopback restarting", kLoop) >= 1; }));
  const auto error = logs.find("loopback restarting", kLoop).at(0).field("error").value_or("");
  EXPECT_THAT(error, ::testing::HasSubstr("did not answer within 500 ms"));
  // No answer must not be taken for an answer that says there is no output.
  EXPECT_THAT(error, ::testing::Not(::testing::HasSubstr("no default output")));

  // Both stops come back while the server stays frozen (the client library alone would wait 30 s).
  auto stopped = std::async(std::launch::async, [&] {
    loopback.stop();
    mic.stop();
  });
  // 15 s leaves room for several 500 ms time-outs and is still well under the library's 30 s. The
  // stops run on another thread so that a stop that hangs fails this check instead of blocking the
  // test here.
  EXPECT_EQ(stopped.wait_for(15s), std::future_status::ready);
  // Thawed before wait(), so that a stop still stuck on the server can finish and the test can
  // end.
  EXPECT_TRUE(server().thaw());
  stopped.wait();
  EXPECT_TRUE(seen->released);
  EXPECT_TRUE(mic_seen->released);
}

// PipeWire without its session manager links no stream: opening one fails after the backend's own time-out.
TEST(PipeWire, StreamThatIsNeverLinkedFailsAfterTheTimeOut) {
  using namespace std::chrono_literals;
  // The server itself runs and accepts connections, so the failure comes from the stream and not
  // from connecting.
  SoundServer server(SoundServer::Kind::PipeWire, SoundServer::Options{.session_manager = false});
  ASSERT_TRUE(server.ok()) << server.error();
  MicSource mic(std::make_shared<platform::PulseBackend>(std::string(), 500ms), "Microphone");
  auto [sink, seen] = recording_sink();
  // start() waits for the stream to become ready, so the time-out comes back as its own error and
  // starts no back-off.
  auto r = mic.start(std::move(sink));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().chain(), ::testing::HasSubstr("did not answer within 500 ms"));
  EXPECT_TRUE(seen->released);
}

}  // namespace
}  // namespace orvek::audio
