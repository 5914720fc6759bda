/*
 * Converts the model and speech-to-text records into JSON objects and builds the status record
 * itself. The objects are `ordered_json`, which keeps keys in the order of assignment, so moving a
 * line in a `to_json` changes the output.
 */
#include "src/models/records.hpp"


#include <vector>

namespace orvek::models {

std::string_view stt_reason_name(SttReason reason) {
  switch (reason) {
    case SttReason::Forced: return "forced";
    case SttReason::AutoCapable: return "auto_capable";
    case SttReason::NoModel: return "no_model";
    case SttReason::NotAppleSilicon: return "not_apple_silicon";
    case SttReason::LowMemory: return "low_memory";
    case SttReason::UnsupportedBuild: return "unsupported_build";
  }
  // Reached only by a value outside the enumerators. Having no default label lets a compiler warn
  // when a new reason lacks a name.
  return "unsupported_build";
}

SttStatus stt_status(std::string mode) {
  SttStatus status;
  status.mode = std::move(mode);
  status.effective = "cloud";
  status.reason = SttReason::UnsupportedBuild;
  status.supported = false;
  status.apple_silicon = false;
  status.ram_bytes = 0;
  return status;
}

nlohmann::ordered_json to_json(const ModelInfo& info) {
  nlohmann::ordered_json out;
  out["id"] = info.id;
  out["name"] = info.name;
  out["sizeBytes"] = info.size_bytes;
  out["downloaded"] = info.downloaded;
  out["path"] = info.path;
  return out;
}

nlohmann::ordered_json to_json(const ModelDownloadProgress& progress) {
  nlohmann::ordered_json out;
  out["id"] = progress.id;
  out["receivedBytes"] = progress.received_bytes;
  out["totalBytes"] = progress.total_bytes;
  out["done"] = progress.done;
  // The key is left out, not set to null, when there is no error, so a reader tests for its
  // presence.
  if (progress.error) out["error"] = *progress.error;
  return out;
}

nlohmann::ordered_json to_json(const SttStatus& status) {
  nlohmann::ordered_json out;
  out["mode"] = status.mode;
  out["effective"] = status.effective;
  out["reason"] = stt_reason_name(status.reason);
  out["supported"] = status.supported;
  out["appleSilicon"] = status.apple_silicon;
  out["ramBytes"] = status.ram_bytes;
  return out;
}

}  // namespace orvek::models
