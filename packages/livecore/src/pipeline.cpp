/*
 * Turns the captured audio of one channel into messages for the server or jobs for a local
 * recogniser. process converts each chunk to mono, reports the level, applies the pause and echo
 * gates, and then either cuts the samples straight into frames or passes them through the
 * segmenter, whose events go to on_segment_event. Sends do not wait: a refused message is dropped
 * and logged. flush ends the open segment and joins the worker, and the destructor calls it as
 * well.
 */
#include "livecore/pipeline.hpp"

#include <algorithm>

#include "livecore/audio_convert.hpp"
#include "livecore/log.hpp"

namespace livecore {
namespace {

constexpr Clock::duration kDropLogEvery = std::chrono::seconds(1);

const char* refusal_text(TrySend r) { return r == TrySend::Closed ? "queue closed" : "queue full"; }

}  // namespace

ChannelPipeline::ChannelPipeline(std::uint8_t channel, std::uint32_t silence_end_ms,
                                 Sender<proto::ClientMessage> commands, std::shared_ptr<EventSink> sink,
                                 std::shared_ptr<Clock> clock)
    : ChannelPipeline(channel, silence_end_ms, std::move(commands), std::move(sink), create_vad(), std::move(clock)) {}

ChannelPipeline::ChannelPipeline(std::uint8_t channel, std::uint32_t silence_end_ms,
                                 Sender<proto::ClientMessage> commands, std::shared_ptr<EventSink> sink,
                                 std::unique_ptr<Vad> vad, std::shared_ptr<Clock> clock)
    : channel_(channel),
      segmenter_(std::move(vad), kEngineSampleRate, silence_end_ms),
      clock_(std::move(clock)),
      commands_(std::move(commands)),
      sink_(std::move(sink)),
      drop_warning_(kTarget, "outbound full, dropping frame", clock_, kDropLogEvery) {}

// May block until the local worker has transcribed everything still queued.
ChannelPipeline::~ChannelPipeline() { flush(); }

// process dereferences paused, echo and continuous without a check, so all three must be set
// before audio arrives.
void ChannelPipeline::set_shared(const PipelineShared& shared) { shared_ = shared; }

void ChannelPipeline::set_local_worker(LocalSttWorker worker) { worker_ = std::move(worker); }

void ChannelPipeline::process(const AudioChunk& chunk) {
  const std::vector<float> samples = to_mono_16k(resampler_, chunk);
  const float peak = peak_abs(samples);
  // The peak is held between level events, so a short loud chunk still shows in the next one.
  level_peak_ = std::max(level_peak_, peak);

  const auto now = clock_->now();
  // The first chunk reports at once; later events are at least kLevelEvery apart.
  if (!last_level_ || now - *last_level_ >= kLevelEvery) {
    last_level_ = now;
    const float level = std::min(level_peak_, 1.0f);
    level_peak_ = 0.0f;
    if (sink_) sink_->on_event(event::Level{channel_, level});
  }

  // Both gates come after the level event, so the meter keeps moving while audio is held back.
  // Paused chunks do not reach the echo check.
  if (shared_.paused->load()) return;
  if (!shared_.echo->admit(channel_, peak, now)) return;

  // A local worker needs whole segments, so it overrides the continuous setting.
  if (worker_ || !shared_.continuous->load()) {
    for (auto& ev : segmenter_.push(samples)) on_segment_event(std::move(ev));
    return;
  }
  // The chunk's time is taken only when no samples are waiting. Otherwise the next frame begins
  // with older samples, and its time follows from the frames before it.
  if (frame_buffer_.size() == frame_at_) stream_t_ms_ = chunk.t_ms;
  frame_buffer_.insert(frame_buffer_.end(), samples.begin(), samples.end());
  send_frames(false);
}

// Sends every full frame and, if final, the rest as well. At 16 kHz and 50 frames a second a frame
// is 320 samples: 700 waiting samples give two frames and leave 60, which final sends followed by
// 260 zeros.
void ChannelPipeline::send_frames(bool final) {
  while (frame_buffer_.size() - frame_at_ >= kFrameSamples || (final && frame_buffer_.size() > frame_at_)) {
    const std::size_t n = std::min(kFrameSamples, frame_buffer_.size() - frame_at_);
    float frame[kFrameSamples] = {};  // a short last frame is padded with zeros
    std::copy_n(frame_buffer_.begin() + static_cast<std::ptrdiff_t>(frame_at_), n, frame);
    frame_at_ += n;

    proto::AudioFrame audio;
    audio.channel = channel_ + 1;
    audio.seq = seq_;
    audio.pcm = f32_to_pcm16le(frame);
    audio.t_ms = stream_t_ms_;
    // Both advance also when the frame is dropped, so a lost frame leaves a gap in seq.
    seq_ += 1;
    stream_t_ms_ += kFrameMs;
    offer(proto::ClientMessage{std::move(audio)});
  }
  // Drop what was sent; what is left (under one frame) moves to the front.
  frame_buffer_.erase(frame_buffer_.begin(), frame_buffer_.begin() + static_cast<std::ptrdiff_t>(frame_at_));
  frame_at_ = 0;
}

void ChannelPipeline::offer(proto::ClientMessage message) {
  const TrySend r = commands_.try_send(std::move(message));
  if (r == TrySend::Ok) return;
  // A full queue refuses 50 frames a second per channel: one line a second, with the count of drops.
  drop_warning_.hit({{"error", refusal_text(r)}});
}

void ChannelPipeline::on_segment_event(SegmentEvent event) {
  // With a worker, the samples of a segment are gathered into one job and none are sent to the
  // server as frames.
  if (worker_) {
    if (std::holds_alternative<segment::SpeechStart>(event)) {
      segment_buffer_.clear();
    } else if (auto* audio = std::get_if<segment::Audio>(&event)) {
      segment_buffer_.insert(segment_buffer_.end(), audio->samples.begin(), audio->samples.end());
    } else if (auto* end = std::get_if<segment::SpeechEnd>(&event)) {
      if (sink_) sink_->on_event(event::Segment{channel_, end->start_ms, end->end_ms});
      LocalSttJob job{std::move(segment_buffer_), end->start_ms, end->end_ms};
      // Puts the moved-from vector back into a known empty state for the next segment.
      segment_buffer_ = {};
      const TrySend r = worker_->jobs.try_send(std::move(job));
      if (r != TrySend::Ok) {
        log::warn(kTarget, "local stt worker gone, segment dropped", {{"error", refusal_text(r)}});
      }
    }
    return;
  }

  if (auto* start = std::get_if<segment::SpeechStart>(&event)) {
    // Leftover samples would shift the new segment's audio against its start time, so they are
    // discarded.
    frame_buffer_.clear();
    frame_at_ = 0;
    stream_t_ms_ = start->start_ms;
  } else if (auto* audio = std::get_if<segment::Audio>(&event)) {
    frame_buffer_.insert(frame_buffer_.end(), audio->samples.begin(), audio->samples.end());
    send_frames(false);
  } else if (auto* end = std::get_if<segment::SpeechEnd>(&event)) {
    // The padded last frame is offered before SegmentEnd, so the end marker follows the audio it
    // closes.
    send_frames(true);
    offer(proto::ClientMessage{proto::SegmentEnd{channel_ + 1, end->start_ms, end->end_ms}});
    if (sink_) sink_->on_event(event::Segment{channel_, end->start_ms, end->end_ms});
  }
}

void ChannelPipeline::flush() {
  // Must run while the worker is still there: a segment ended here becomes a last job, which a
  // closed queue would refuse.
  for (auto& ev : segmenter_.flush()) on_segment_event(std::move(ev));
  if (worker_) {
    worker_->jobs.close();  // the worker finishes what is queued, then ends
    if (worker_->thread.joinable()) worker_->thread.join();
    worker_.reset();
  }
  drop_warning_.flush();
}

}  // namespace livecore
