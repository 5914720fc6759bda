/*
 * Holds the names of the events a page can receive, with the payload keys of each. check_event
 * asks find_event for a name before anything is sent, so an event without a row here is refused.
 * The rows only describe the payloads: the lookup compares names and looks at no key. Spans tie
 * the rows to the key arrays above them, which live as long as the program.
 */
#include "src/commands/event_table.hpp"

namespace orvek::commands {

namespace {

using K = std::string_view;
constexpr K kState[] = {"state"};
constexpr K kTranscript[] = {"utteranceId", "channel", "text", "lang", "isFinal", "speaker"};
constexpr K kTranslation[] = {"utteranceId", "text", "isFinal"};
constexpr K kSuggestion[] = {"id", "utteranceId", "chunkTarget", "chunkNative", "done"};
constexpr K kQuota[] = {"minutesLeft", "warn", "over"};
constexpr K kLatency[] = {"totalMs", "sttMs", "translateMs", "suggestMs"};
constexpr K kLevels[] = {"speaker", "mic"};
constexpr K kError[] = {"code", "message", "retryable"};
constexpr K kSummary[] = {"meetingId", "summary"};
constexpr K kCallDetected[] = {"app", "bundleId"};
constexpr K kModelDownload[] = {"id", "receivedBytes", "totalBytes", "done", "error"};
// A key listed as optional also stands in the full list above, so both arrays need the change when
// it is renamed.
constexpr K kModelDownloadOptional[] = {"error"};
constexpr K kAudioTest[] = {"phase", "captured", "peakDbfs", "ok", "levelDb", "message"};
constexpr K kAudioTestOptional[] = {"message"};
constexpr K kFeatures[] = {"transcript", "translation", "prompter", "prompterAuto", "recording"};
constexpr K kOverlaySettings[] = {"autoHideSec", "bounds", "fontSize", "mode", "opacity", "prompterBounds",
                                  "stealth", "theme"};
// Either window may have no saved bounds; the other six keys are required.
constexpr K kOverlaySettingsOptional[] = {"bounds", "prompterBounds"};
constexpr K kOverlayInteractive[] = {"interactive"};

const EventSpec kEvents[] = {
    {"state", kState, {}},
    {"transcript", kTranscript, {}},
    {"translation", kTranslation, {}},
    {"suggestion", kSuggestion, {}},
    {"quota", kQuota, {}},
    {"latency", kLatency, {}},
    {"levels", kLevels, {}},
    {"error", kError, {}},
    {"summary", kSummary, {}},
    {"call_detected", kCallDetected, {}},
    {"model_download", kModelDownload, kModelDownloadOptional},
    {"audio_test", kAudioTest, kAudioTestOptional},
    {"features", kFeatures, {}},
    {"overlay_settings", kOverlaySettings, kOverlaySettingsOptional},
    {"overlay_interactive", kOverlayInteractive, {}},
    {"overlay_reveal", {}, {}, true},
};

}  // namespace

std::span<const EventSpec> event_table() { return kEvents; }

// An exact comparison, row by row. Null means the name is unknown, and check_event turns that into
// its refusal.
const EventSpec* find_event(std::string_view name) {
  for (const auto& e : kEvents) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace orvek::commands
