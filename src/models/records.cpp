#include "src/models/records.hpp"

#include <unicode/ustring.h>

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

std::string utf8_lossy(std::string_view bytes) {
  if (bytes.empty()) return {};
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  const auto len = static_cast<int32_t>(bytes.size());
  u_strFromUTF8WithSub(nullptr, 0, &units, bytes.data(), len, 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return {};
  std::vector<UChar> utf16(static_cast<std::size_t>(units) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(utf16.data(), units + 1, &units, bytes.data(), len, 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return {};
  std::string out(static_cast<std::size_t>(units) * 3 + 1, '\0');
  int32_t written = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &written, utf16.data(), units, &err);
  if (U_FAILURE(err)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

}  // namespace orvek::models
