#pragma once
// JSON text of the page events the application core emits, keys in record order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvek::app {

std::string state_payload(std::string_view state);
std::string transcript_payload(std::string_view utterance_id, std::string_view channel, std::string_view text,
                               std::string_view lang, bool is_final, std::string_view speaker);
std::string translation_payload(std::string_view utterance_id, std::string_view text, bool is_final);
std::string suggestion_payload(std::string_view id, const std::optional<std::string>& utterance_id,
                               std::string_view chunk_target, std::string_view chunk_native, bool done);
std::string quota_payload(std::int32_t minutes_left, bool warn);
std::string latency_payload(std::uint32_t total_ms, std::uint32_t stt_ms, std::uint32_t translate_ms,
                            std::uint32_t suggest_ms);
// Levels as 32-bit floats in their shortest form; a value that is not finite is null.
std::string levels_payload(float speaker, float mic);
std::string error_payload(std::string_view code, std::string_view message, bool retryable);
std::string summary_payload(std::string_view meeting_id, std::string_view summary);
std::string call_detected_payload(std::string_view app, std::string_view bundle_id);

// a + b, held at the largest 32-bit value instead of wrapping.
std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b);

}  // namespace orvek::app
