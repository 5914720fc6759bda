#pragma once
// One channel's way from its capture source to the session's command queue. It is the source's AudioSink and
// runs synchronously on the capture thread: conversion to 16 kHz mono, Level events, the pause gate, the echo
// gate, segmentation by voice activity (or continuous framing when the service asks for all audio), 20 ms PCM
// frames and SegmentEnd messages offered to the queue without waiting. Destroying it flushes: an open segment
// still sends its last frame, SegmentEnd and Segment, and a recognition worker finishes its jobs first.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/clock.hpp"
#include "livecore/echo.hpp"
#include "livecore/events.hpp"
#include "livecore/local_stt.hpp"
#include "livecore/protocol.hpp"
#include "livecore/queue.hpp"
#include "livecore/resample.hpp"
#include "livecore/segmenter.hpp"
#include "livecore/throttled_log.hpp"

namespace livecore {

// State shared by the pipelines of one session.
struct PipelineShared {
  std::shared_ptr<std::atomic<bool>> continuous = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> paused = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<EchoState> echo = std::make_shared<EchoState>();
};

class ChannelPipeline final : public AudioSink {
 public:
  static constexpr std::size_t kFrameSamples = 320;  // 20 ms at 16 kHz
  static constexpr std::uint32_t kFrameMs = 20;
  static constexpr Clock::duration kLevelEvery = std::chrono::milliseconds(100);
  static constexpr const char* kTarget = "livecore::engine";

  // A pipeline with its own detector from create_vad, and private shared state until set_shared.
  ChannelPipeline(std::uint8_t channel, std::uint32_t silence_end_ms, Sender<proto::ClientMessage> commands,
                  std::shared_ptr<EventSink> sink, std::shared_ptr<Clock> clock = system_clock());
  // The same with a given detector.
  ChannelPipeline(std::uint8_t channel, std::uint32_t silence_end_ms, Sender<proto::ClientMessage> commands,
                  std::shared_ptr<EventSink> sink, std::unique_ptr<Vad> vad, std::shared_ptr<Clock> clock);
  ~ChannelPipeline() override;

  ChannelPipeline(const ChannelPipeline&) = delete;
  ChannelPipeline& operator=(const ChannelPipeline&) = delete;

  void push(AudioChunk chunk) override { process(chunk); }
  // The session has ended once its WebSocket task has given up the command queue.
  [[nodiscard]] bool closed() const override { return commands_.is_closed(); }
  void process(const AudioChunk& chunk);

  // Replaces the private continuous-audio flag, paused flag and echo state by the session's.
  void set_shared(const PipelineShared& shared);
  // Installs a recognition worker (see spawn_local_stt).
  void set_local_worker(LocalSttWorker worker);

  [[nodiscard]] std::uint8_t channel() const { return channel_; }
  [[nodiscard]] Sender<proto::ClientMessage> commands() const { return commands_; }
  [[nodiscard]] std::shared_ptr<EventSink> sink() const { return sink_; }
  [[nodiscard]] std::shared_ptr<Clock> clock() const { return clock_; }
  [[nodiscard]] const Vad& vad() const { return segmenter_.vad(); }
  // The seq of the next audio frame: every frame made so far (sent or dropped) has a lower one. Read it on the
  // thread that pushes.
  [[nodiscard]] std::uint32_t next_seq() const { return seq_; }

 private:
  void on_segment_event(SegmentEvent event);
  void send_frames(bool final);
  void offer(proto::ClientMessage message);
  void flush();

  std::uint8_t channel_;
  std::optional<LocalSttWorker> worker_;
  Segmenter segmenter_;
  std::vector<float> frame_buffer_;
  std::size_t frame_at_ = 0;  // samples of frame_buffer_ already sent
  std::vector<float> segment_buffer_;
  Resampler resampler_;
  std::shared_ptr<Clock> clock_;
  std::optional<Clock::time_point> last_level_;
  float level_peak_ = 0.0f;
  Sender<proto::ClientMessage> commands_;
  PipelineShared shared_;
  std::shared_ptr<EventSink> sink_;
  std::uint64_t stream_t_ms_ = 0;
  std::uint32_t seq_ = 0;
  // "outbound full" warnings are written at most once a second, with the count of drops since the last line.
  ThrottledWarning drop_warning_;
};

}  // namespace livecore
