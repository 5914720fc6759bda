#pragma once
// What the engine reports to its host, and the host's receiver.

#include <cstdint>
#include <string>
#include <variant>

#include "livecore/protocol.hpp"

namespace livecore {

// Channel numbers in events; on the session wire a channel is this number plus one.
inline constexpr std::uint8_t kChannelSpeaker = 0;
inline constexpr std::uint8_t kChannelMic = 1;

enum class SessionState : std::uint8_t { Idle = 0, Connecting = 1, Connected = 2, Reconnecting = 3, Stopped = 4 };

namespace event {

struct State {
  SessionState state = SessionState::Idle;
  friend bool operator==(const State&, const State&) = default;
};

// A speech segment of one channel has ended.
struct Segment {
  std::uint8_t channel = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The channel's input level, 0 to 1.
struct Level {
  std::uint8_t channel = 0;
  float level = 0.0f;
  friend bool operator==(const Level&, const Level&) = default;
};

// Text recognised on the device.
struct LocalTranscript {
  std::string text;
  std::uint8_t channel = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  double elapsed_ms = 0.0;  // recognition time in milliseconds
  friend bool operator==(const LocalTranscript&, const LocalTranscript&) = default;
};

// Server messages reach the host with their fields unchanged.
using Transcript = proto::Transcript;
using Translation = proto::Translation;
using Suggestion = proto::Suggestion;
using Quota = proto::Quota;
using Error = proto::Error;
using Latency = proto::Latency;

}  // namespace event

using EngineEvent = std::variant<event::State, event::Segment, event::Level, event::LocalTranscript, event::Transcript,
                                 event::Translation, event::Suggestion, event::Quota, event::Error, event::Latency>;

// The host's receiver of engine events. Called from several threads (engine runtime, capture threads, local
// recognition workers, and the caller of session start and stop); it must never call back into the engine.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void on_event(EngineEvent event) = 0;
  // A late answer: a server message of a session already stopped (its State(Stopped) has been emitted), which
  // the service sent during the closing handshake in answer to audio sent before the stop; `meeting_id` names
  // that session's meeting. They come on an engine runtime thread, in the order the service sent them, all of
  // them before the stop's drain is over. The host's records may take them; its live view is over. Dropped
  // unless overridden.
  virtual void on_late_event(const std::string& meeting_id, EngineEvent event) {
    (void)meeting_id;
    (void)event;
  }
};

}  // namespace livecore
