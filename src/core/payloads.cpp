/*
 * Builds the JSON text for page events. Most functions fill an ordered object, whose keys come out
 * in the order they are assigned, and pass it to `dump`; reordering the assignments therefore
 * changes the text. `levels_payload` joins its text by hand to control how floats are written.
 */
#include "src/core/payloads.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace orvek::app {

namespace {

using Obj = nlohmann::ordered_json;

// Compact output on one line. Bytes that are not valid UTF-8 are replaced with U+FFFD, where the
// library's default would throw.
std::string dump(const Obj& value) { return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string str(std::string_view s) { return std::string(s); }

std::string float_text(float v) {
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  // Formatting as a float keeps 0.1f as "0.1"; widened to double it would print as
  // 0.10000000149011612.
  return fmt::format("{}", v);
}

}  // namespace

std::string state_payload(std::string_view state) {
  Obj o;
  o["state"] = str(state);
  return dump(o);
}

std::string transcript_payload(std::string_view utterance_id, std::string_view channel, std::string_view text,
                               std::string_view lang, bool is_final, std::string_view speaker) {
  Obj o;
  o["utteranceId"] = str(utterance_id);
  o["channel"] = str(channel);
  o["text"] = str(text);
  o["lang"] = str(lang);
  o["isFinal"] = is_final;
  o["speaker"] = str(speaker);
  return dump(o);
}

std::string translation_payload(std::string_view utterance_id, std::string_view text, bool is_final) {
  Obj o;
  o["utteranceId"] = str(utterance_id);
  o["text"] = str(text);
  o["isFinal"] = is_final;
  return dump(o);
}

std::string suggestion_payload(std::string_view id, const std::optional<std::string>& utterance_id,
                               std::string_view chunk_target, std::string_view chunk_native, bool done) {
  Obj o;
  o["id"] = str(id);
  // The key is present even without an id, as null; an empty id stays an empty string.
  o["utteranceId"] = utterance_id ? Obj(*utterance_id) : Obj(nullptr);
  o["chunkTarget"] = str(chunk_target);
  o["chunkNative"] = str(chunk_native);
  o["done"] = done;
  return dump(o);
}

std::string quota_payload(std::int32_t minutes_left, bool warn) {
  Obj o;
  o["minutesLeft"] = minutes_left;
  o["warn"] = warn;
  // True from 0 downwards, the same limit at which `on_quota` counts the quota as exceeded.
  o["over"] = minutes_left < 1;
  return dump(o);
}

std::string latency_payload(std::uint32_t total_ms, std::uint32_t stt_ms, std::uint32_t translate_ms,
                            std::uint32_t suggest_ms) {
  Obj o;
  o["totalMs"] = total_ms;
  o["sttMs"] = stt_ms;
  o["translateMs"] = translate_ms;
  o["suggestMs"] = suggest_ms;
  return dump(o);
}

std::string levels_payload(float speaker, float mic) {
  return "{\"speaker\":" + float_text(speaker) + ",\"mic\":" + float_text(mic) + "}";
}

std::string error_payload(std::string_view code, std::string_view message, bool retryable) {
  Obj o;
  o["code"] = str(code);
  o["message"] = str(message);
  o["retryable"] = retryable;
  return dump(o);
}

std::string summary_payload(std::string_view meeting_id, std::string_view summary) {
  Obj o;
  o["meetingId"] = str(meeting_id);
  o["summary"] = str(summary);
  return dump(o);
}

std::string call_detected_payload(std::string_view app, std::string_view bundle_id) {
  Obj o;
  o["app"] = str(app);
  o["bundleId"] = str(bundle_id);
  return dump(o);
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t max = std::numeric_limits<std::uint32_t>::max();
  // The test subtracts so that it cannot overflow itself: for 4294967290 and 10, the first exceeds
  // 4294967285, so the maximum is returned.
  return a > max - b ? max : a + b;
}

}  // namespace orvek::app
