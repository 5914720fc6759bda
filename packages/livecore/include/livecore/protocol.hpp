#pragma once
// The session protocol spoken on the meeting WebSocket: what the client sends (`ClientMessage`) and what the
// service answers (`ServerMessage`), in the protobuf binary form. Each message travels as one binary frame.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "livecore/error.hpp"

namespace livecore::proto {

// ---- client messages -------------------------------------------------------------------------------------

struct LanguagePair {
  std::optional<std::string> source;  // absent: the service detects it
  std::string target;
  friend bool operator==(const LanguagePair&, const LanguagePair&) = default;
};

struct ClientFlags {
  bool local_stt = false;
  friend bool operator==(const ClientFlags&, const ClientFlags&) = default;
};

struct SessionStart {
  std::string meeting_id;
  std::string client_version;
  ClientFlags flags;
  LanguagePair languages;
  friend bool operator==(const SessionStart&, const SessionStart&) = default;
};

// One 20 ms frame of one channel (wire channel: 1 speaker, 2 microphone).
struct AudioFrame {
  std::int32_t channel = 0;
  std::uint32_t seq = 0;
  std::string pcm;  // 16-bit signed little-endian mono PCM at 16 kHz
  std::uint64_t t_ms = 0;
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};

struct LocalTranscript {
  std::int32_t channel = 0;
  std::string text;
  std::uint64_t t_start = 0;
  std::uint64_t t_end = 0;
  bool is_final = false;
  friend bool operator==(const LocalTranscript&, const LocalTranscript&) = default;
};

struct SegmentEnd {
  std::int32_t channel = 0;
  std::uint64_t t_start = 0;
  std::uint64_t t_end = 0;
  friend bool operator==(const SegmentEnd&, const SegmentEnd&) = default;
};

struct Pause {
  bool value = true;
  friend bool operator==(const Pause&, const Pause&) = default;
};
struct Resume {
  bool value = true;
  friend bool operator==(const Resume&, const Resume&) = default;
};
struct SetLanguages {
  LanguagePair languages;
  friend bool operator==(const SetLanguages&, const SetLanguages&) = default;
};
struct RequestSuggestion {
  std::optional<std::string> hint;
  std::optional<std::string> reserved;  // never set by this client
  friend bool operator==(const RequestSuggestion&, const RequestSuggestion&) = default;
};
enum RegenerateMode : std::int32_t { Shorter = 1, Longer = 2, Alternative = 3 };
struct Regenerate {
  std::string id;
  std::int32_t mode = 0;
  friend bool operator==(const Regenerate&, const Regenerate&) = default;
};
struct SetFeatures {
  bool translation = false;
  bool prompter = false;
  bool prompter_manual = false;
  friend bool operator==(const SetFeatures&, const SetFeatures&) = default;
};

// A user's command during a meeting: exactly one command (monostate only for a default-built value).
struct Control {
  std::variant<std::monostate, Pause, Resume, SetLanguages, RequestSuggestion, Regenerate, SetFeatures> cmd;
  friend bool operator==(const Control&, const Control&) = default;
};

struct ClientMessage {
  std::variant<std::monostate, SessionStart, AudioFrame, LocalTranscript, Control, SegmentEnd> msg;
  friend bool operator==(const ClientMessage&, const ClientMessage&) = default;
};

// The exact wire bytes; the length is computed first and the buffer allocated once.
std::vector<std::uint8_t> encode(const ClientMessage& message);
// The exact encoded length of `message`.
std::size_t encoded_size(const ClientMessage& message);

// ---- server messages -------------------------------------------------------------------------------------

struct Transcript {
  std::string utterance_id;
  std::uint32_t channel = 0;
  std::string text;
  std::string lang;
  bool is_final = false;
  std::uint64_t t_start = 0;
  std::uint64_t t_end = 0;
  std::string speaker;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

struct Translation {
  std::string utterance_id;
  std::string text;
  bool is_final = false;
  friend bool operator==(const Translation&, const Translation&) = default;
};

struct Suggestion {
  std::string id;
  std::optional<std::string> utterance_id;
  std::string chunk_target;
  std::string chunk_native;
  bool done = false;
  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct Quota {
  std::int32_t minutes_left = 0;
  bool warn = false;
  friend bool operator==(const Quota&, const Quota&) = default;
};

struct Error {
  std::string code;
  bool retryable = false;
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

struct Latency {
  std::string utterance_id;
  std::uint32_t vad_ms = 0;
  std::uint32_t network_ms = 0;
  std::uint32_t stt_ms = 0;
  std::uint32_t translate_ms = 0;
  std::uint32_t suggest_ttft_ms = 0;
  friend bool operator==(const Latency&, const Latency&) = default;
};

struct SessionReady {
  bool continuous_audio = false;
  friend bool operator==(const SessionReady&, const SessionReady&) = default;
};

struct ServerMessage {
  std::variant<std::monostate, Transcript, Translation, Suggestion, Quota, Error, Latency, SessionReady> msg;
  friend bool operator==(const ServerMessage&, const ServerMessage&) = default;
};

// Decodes one binary frame. On a malformed frame nothing is returned but the error, whose text names the
// fields inside which the fault lies, innermost first ("... Transcript.text, ServerMessage.msg").
livecore::Result<ServerMessage> decode(std::span<const std::uint8_t> frame);

inline livecore::Result<ServerMessage> decode(std::string_view frame) {
  return decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size()));
}

}  // namespace livecore::proto
