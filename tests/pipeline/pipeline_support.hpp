#pragma once
// Helpers for the channel pipeline tests: a recording event sink, chunk makers and queue draining.

#include <mutex>
#include <vector>

#include "livecore/audio.hpp"
#include "livecore/events.hpp"
#include "livecore/protocol.hpp"
#include "livecore/queue.hpp"

namespace orvek::testing {

class RecordingSink final : public livecore::EventSink {
 public:
  void on_event(livecore::EngineEvent ev) override {
    std::lock_guard g(mu_);
    events_.push_back(std::move(ev));
  }
  std::vector<livecore::EngineEvent> events() const {
    std::lock_guard g(mu_);
    return events_;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : events()) {
      if (const auto* v = std::get_if<T>(&e)) out.push_back(*v);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<livecore::EngineEvent> events_;
};

// A 16 kHz mono chunk of `n` samples of `value`.
inline livecore::AudioChunk mono16k(std::size_t n, float value, std::uint64_t t_ms = 0) {
  return livecore::AudioChunk{std::vector<float>(n, value), t_ms, 16000, 1, false};
}

// Everything buffered in the queue now.
inline std::vector<livecore::proto::ClientMessage> drain(livecore::Receiver<livecore::proto::ClientMessage>& rx) {
  std::vector<livecore::proto::ClientMessage> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

// The 16-bit samples of a frame's PCM bytes.
inline std::vector<std::int16_t> pcm_samples(const std::string& pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(pcm[i]) |
                                            static_cast<unsigned char>(pcm[i + 1]) << 8));
  }
  return out;
}

}  // namespace orvek::testing
