#pragma once
// A capture source for engine tests: a thread that pushes recorded audio to its sink as capture-sized chunks,
// in real stream time or faster, and can hold before chosen stream times until the test releases it. It
// behaves like the real sources: a started source refuses to start again with "busy: ...", and stop() joins
// the thread, which releases the sink (and so flushes the pipeline) as it ends.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "livecore/audio.hpp"

namespace orvek::testing {

class FakeSource final : public livecore::AudioSource {
 public:
  struct Options {
    std::shared_ptr<const std::vector<float>> samples;  // interleaved
    std::uint32_t sample_rate = 48000;
    std::uint16_t channels = 2;
    std::chrono::milliseconds chunk{10};
    // 1 pushes in real stream time, 2 twice as fast, 0 as fast as the sink takes it.
    double speed = 0.0;
    // Push only this much of the recording (stream milliseconds); the source then idles until stopped.
    std::optional<std::uint64_t> push_until_ms;
    // Before pushing the chunk that starts at or after each of these stream times, wait for release().
    std::vector<std::uint64_t> hold_at_ms;
    bool from_mic = false;
    // When set, start() refuses with this message.
    std::optional<std::string> fail_start;
    std::string thread_name = "orvek-fake-cap";
  };

  explicit FakeSource(Options options);
  ~FakeSource() override;
  FakeSource(const FakeSource&) = delete;
  FakeSource& operator=(const FakeSource&) = delete;

  // The chunks a run pushes, in order.
  static std::vector<livecore::AudioChunk> chunks_of(const Options& options);

  // A source of 100 ms of 48 kHz mono silence, pushed at `speed` (see Options).
  static std::unique_ptr<FakeSource> silent(double speed = 0.0);

  livecore::Result<void> start(std::unique_ptr<livecore::AudioSink> sink) override;
  void stop() override;

  // Lets a run that holds go on to its next hold.
  void release();

  // Observations (of the current or last run).
  [[nodiscard]] int starts() const;     // successful starts
  [[nodiscard]] int stops() const;      // stop() calls that ended a running capture
  [[nodiscard]] bool running() const;
  [[nodiscard]] std::size_t pushed() const;
  // Waits until the run has pushed `count` chunks (all of them when absent) or holds; false after `limit`.
  bool wait_pushed(std::optional<std::size_t> count = std::nullopt,
                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until the run holds and has not been released from that hold yet.
  bool wait_holding(std::chrono::milliseconds limit = std::chrono::seconds(30));
  // When each push of the current run began.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> push_times() const;

 private:
  void run(std::unique_ptr<livecore::AudioSink> sink);

  Options options_;
  std::vector<livecore::AudioChunk> chunks_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
  bool running_ = false;
  bool stopping_ = false;
  bool holding_ = false;
  std::size_t releases_ = 0;
  std::size_t hold_index_ = 0;  // which hold the run waits at while holding_
  std::size_t pushed_ = 0;
  int starts_ = 0;
  int stops_ = 0;
  std::vector<std::chrono::steady_clock::time_point> push_times_;
};

}  // namespace orvek::testing
