#pragma once
// Captured audio and the two interfaces between a capture source and the engine.

#include <cstdint>
#include <memory>
#include <vector>

#include "livecore/error.hpp"

namespace livecore {

// One block of captured audio.
struct AudioChunk {
  std::vector<float> samples;  // interleaved frames of `channels` samples, not down-mixed
  std::uint64_t t_ms = 0;      // whole milliseconds since the capture thread started
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  bool from_mic = false;  // true for the microphone, false for the system sound
};

// Receives a source's audio on its capture thread.
class AudioSink {
 public:
  virtual ~AudioSink() = default;
  virtual void push(AudioChunk chunk) = 0;
  // Whether the session this sink feeds has ended: a capture opens no stream for it. Callable from any thread.
  [[nodiscard]] virtual bool closed() const { return false; }
};

// A capture source. `start` takes ownership of the sink and returns when the capture runs or has failed
// (a started source refuses with a message beginning "busy: "); a source whose sink is closed starts without
// opening a stream. `stop` returns when the capture thread has ended, releasing the sink on that thread;
// destroying a source stops it.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual Result<void> start(std::unique_ptr<AudioSink> sink) = 0;
  virtual void stop() = 0;
};

}  // namespace livecore
