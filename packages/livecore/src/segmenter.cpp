/*
 * Cuts a stream of samples into speech segments by asking a detector about one fixed-size frame at
 * a time. Input is buffered until a frame is full, then a state machine moves from Idle to Speech,
 * to Trailing on silence, and back to either. Events come out in stream order, with times in
 * milliseconds counted from the samples consumed. At the end of the stream, flush must be called
 * to close a segment still open.
 */
#include "livecore/segmenter.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace livecore {

Segmenter::Segmenter(std::unique_ptr<Vad> vad, std::uint32_t sample_rate, std::uint32_t silence_end_ms)
    : vad_(std::move(vad)), sample_rate_(sample_rate), silence_end_ms_(silence_end_ms) {
  // kFrameSamples and kFrameMs are both constants, so they describe the same frame at one rate
  // only.
  if (sample_rate != 16000) {
    std::fprintf(stderr, "segmenter expects 16 kHz input\n");
    std::abort();
  }
  pending_.reserve(1024);
}

std::vector<SegmentEvent> Segmenter::push(std::span<const float> samples) {
  std::vector<SegmentEvent> out;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  // pending_at_ walks over the whole frames, so the buffer is shifted once per call instead of
  // once per frame.
  while (pending_.size() - pending_at_ >= kFrameSamples) {
    step(std::span<const float>(pending_).subspan(pending_at_, kFrameSamples), out);
    pending_at_ += kFrameSamples;
  }
  // Keep the remainder at the front so the buffer does not grow.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
  pending_at_ = 0;
  return out;
}

std::vector<float> Segmenter::copy_frame(std::span<const float> frame) {
  std::vector<float> out = std::move(spare_);
  spare_ = {};
  out.assign(frame.begin(), frame.end());
  return out;
}

void Segmenter::step(std::span<const float> frame, std::vector<SegmentEvent>& out) {
  // Taken from the running total, so rounding does not add up: after 16000 samples the next frame
  // starts at 1000 ms.
  const std::uint64_t t = sample_count_ * 1000 / sample_rate_;
  const std::uint64_t end = t + kFrameMs;
  sample_count_ += kFrameSamples;

  const float p = vad_->speech_prob(frame);
  const bool speech = p >= kThreshold;  // NaN compares false: not speech

  switch (state_) {
    case State::Idle:
      if (!speech) {
        // A speech run that was too short becomes pre-roll, ahead of the current frame to keep
        // time order, so a word starting soon after keeps its lead-in.
        for (auto& c : candidates_) pre_roll_.push_back(std::move(c));
        candidates_.clear();
        pre_roll_.push_back(copy_frame(frame));
        while (pre_roll_.size() > kPreRollFrames) {
          spare_ = std::move(pre_roll_.front());  // reused by the next copy, so idle audio does not allocate
          pre_roll_.pop_front();
        }
        candidate_ms_ = 0;
        return;
      }
      candidate_ms_ += kFrameMs;
      candidates_.push_back(copy_frame(frame));
      if (candidate_ms_ < kMinSpeechMs) return;
      {
        state_ = State::Speech;
        // Steps back over the buffered frames: three candidates and two pre-roll frames put the
        // start five frame lengths before end.
        const std::uint64_t back = candidate_ms_ + std::uint64_t{kFrameMs} * pre_roll_.size();
        segment_start_ = end >= back ? end - back : 0;
        last_speech_end_ = end;
        out.emplace_back(segment::SpeechStart{segment_start_});
        std::uint64_t at = segment_start_;
        for (auto& f : pre_roll_) {
          out.emplace_back(segment::Audio{std::move(f), at});
          at += kFrameMs;
        }
        for (auto& f : candidates_) {
          out.emplace_back(segment::Audio{std::move(f), at});
          at += kFrameMs;
        }
        pre_roll_.clear();
        candidates_.clear();
      }
      return;
    case State::Speech:
      out.emplace_back(segment::Audio{{frame.begin(), frame.end()}, t});
      if (speech) {
        last_speech_end_ = end;
      } else {
        // last_speech_end_ stays put, so this first quiet frame already counts as silence, though
        // the end is not tested until the next one.
        state_ = State::Trailing;
      }
      return;
    case State::Trailing:
      if (speech) {
        // The same segment goes on. Quiet frames past the hangover were not emitted, so the audio
        // times may jump here.
        state_ = State::Speech;
        last_speech_end_ = end;
        out.emplace_back(segment::Audio{{frame.begin(), frame.end()}, t});
        return;
      }
      {
        const std::uint64_t silence = end >= last_speech_end_ ? end - last_speech_end_ : 0;
        if (silence <= kHangoverMs) out.emplace_back(segment::Audio{{frame.begin(), frame.end()}, t});
        if (silence >= silence_end_ms_) {
          out.emplace_back(segment::SpeechEnd{segment_start_, last_speech_end_});
          state_ = State::Idle;
          candidate_ms_ = 0;
          candidates_.clear();
          pre_roll_.clear();
        }
      }
      return;
  }
}

std::vector<SegmentEvent> Segmenter::flush() {
  std::vector<SegmentEvent> out;
  if (pending_.size() > pending_at_) {
    // push leaves less than one frame, so a single zero-padded step is enough; its padding counts
    // as stream time.
    std::vector<float> frame(kFrameSamples, 0.0f);
    const std::size_t n = std::min(pending_.size() - pending_at_, kFrameSamples);
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), n, frame.begin());
    pending_.clear();
    pending_at_ = 0;
    step(frame, out);
  }
  // Tested after that step, which may itself have closed the segment, so SpeechEnd is not sent
  // twice.
  if (state_ != State::Idle) {
    out.emplace_back(segment::SpeechEnd{segment_start_, last_speech_end_});
    state_ = State::Idle;
  }
  return out;
}

}  // namespace livecore
