#pragma once
// Records the pages receive about speech models and speech-to-text, with their JSON forms.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/encoding/text.hpp"

namespace orvek::models {

// One entry of the model list.
struct ModelInfo {
  std::string id;
  std::string name;
  std::uint64_t size_bytes = 0;
  bool downloaded = false;
  std::string path;  // UTF-8; bytes that are not valid text are replaced by U+FFFD
};

// Payload of the page event "model_download". `error` is set only in the final event of a failed download.
struct ModelDownloadProgress {
  std::string id;
  std::uint64_t received_bytes = 0;
  std::uint64_t total_bytes = 0;
  bool done = false;
  std::optional<std::string> error;
};

enum class SttReason { Forced, AutoCapable, NoModel, NotAppleSilicon, LowMemory, UnsupportedBuild };

std::string_view stt_reason_name(SttReason reason);

// Which recognition is in use and why.
struct SttStatus {
  std::string mode;
  std::string effective;
  SttReason reason = SttReason::UnsupportedBuild;
  bool supported = false;
  bool apple_silicon = false;
  std::uint64_t ram_bytes = 0;
};

// The status this build reports: recognition always runs at the service.
SttStatus stt_status(std::string mode);

// JSON forms, keys in declaration order.
nlohmann::ordered_json to_json(const ModelInfo& info);
nlohmann::ordered_json to_json(const ModelDownloadProgress& progress);
nlohmann::ordered_json to_json(const SttStatus& status);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) { return encoding::text::decode_lossy(bytes); }

}  // namespace orvek::models
