#include "src/commands/command_table.hpp"

#include "src/commands/bodies.hpp"

namespace orvek::commands {

namespace {

using T = ArgType;
namespace b = bodies;

constexpr ArgSpec kRegenerate[] = {{"id", T::Text}, {"mode", T::Text}};
constexpr ArgSpec kFilesList[] = {{"presetId", T::Text}};
constexpr ArgSpec kSetStealth[] = {{"enabled", T::Boolean}};
constexpr ArgSpec kSetFeature[] = {{"name", T::Text}, {"on", T::Boolean}};
constexpr ArgSpec kAuthVerify[] = {{"email", T::Text}, {"code", T::Text}};
constexpr ArgSpec kId[] = {{"id", T::Text}};
constexpr ArgSpec kPresetsSave[] = {{"preset", T::Preset}};
constexpr ArgSpec kByokSetKey[] = {{"provider", T::Text}, {"key", T::Text}};
constexpr ArgSpec kHistoryList[] = {{"limit", T::Unsigned, true}, {"cursor", T::Text, true}};
constexpr ArgSpec kFilesUpload[] = {{"presetId", T::Text}, {"path", T::Text}};
constexpr ArgSpec kFilesDelete[] = {{"presetId", T::Text}, {"fileId", T::Text}};
constexpr ArgSpec kSetSettings[] = {{"settings", T::Settings}};
constexpr ArgSpec kReportError[] = {
    {"kind", T::Text}, {"name", T::Text, true}, {"location", T::Text, true}, {"props", T::Json, true}};
constexpr ArgSpec kSupportSend[] = {{"report", T::Text}, {"doing", T::Text, true}};
constexpr ArgSpec kStartSession[] = {
    {"targetLang", T::Text}, {"sourceLang", T::Text, true}, {"presetId", T::Text, true}};
constexpr ArgSpec kUrl[] = {{"url", T::Text}};
constexpr ArgSpec kHistorySearch[] = {{"q", T::Text}, {"limit", T::Unsigned, true}};
constexpr ArgSpec kHistoryExport[] = {{"id", T::Text}, {"format", T::Text}, {"translation", T::Boolean, true}};
constexpr ArgSpec kProvider[] = {{"provider", T::Text}};
constexpr ArgSpec kDevice[] = {{"device", T::Text}};
constexpr ArgSpec kEmail[] = {{"email", T::Text}};
constexpr ArgSpec kHint[] = {{"hint", T::Text, true}};
constexpr ArgSpec kRects[] = {{"rects", T::Rects}};
constexpr ArgSpec kOpacity[] = {{"opacity", T::Unsigned}};
constexpr ArgSpec kNameSpeaker[] = {{"meetingId", T::Text}, {"speaker", T::Text}, {"name", T::Text}};
constexpr ArgSpec kSetAccepted[] = {{"id", T::Integer}, {"accepted", T::Boolean}};
constexpr ArgSpec kSessionLanguages[] = {{"targetLang", T::Text}, {"sourceLang", T::Text, true}};
constexpr ArgSpec kSurface[] = {{"surface", T::Text}};
constexpr ArgSpec kInteractive[] = {{"interactive", T::Boolean}};
constexpr ArgSpec kKind[] = {{"kind", T::Text}};

constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;
constexpr Kind B = Kind::AsyncBlocking;

// Grouped by name length, shortest first.
const CommandSpec kCommands[] = {
    {"get_me", {}, A, b::not_built},
    {"byok_list", {}, A, b::not_built},
    {"regenerate", kRegenerate, S, b::regenerate},
    {"auth_apple", {}, B, b::not_built},
    {"files_list", kFilesList, A, b::not_built},
    {"stt_status", {}, S, b::stt_status},
    {"set_stealth", kSetStealth, S, b::set_stealth},
    {"set_feature", kSetFeature, S, b::set_feature},
    {"auth_verify", kAuthVerify, A, b::not_built},
    {"auth_google", {}, B, b::not_built},
    {"auth_logout", {}, S, b::auth_logout},
    {"restart_app", {}, S, b::restart_app},
    {"history_get", kId, A, b::not_built},
    {"engine_state", {}, S, b::engine_state},
    {"stop_session", {}, S, b::stop_session},
    {"presets_list", {}, A, b::not_built},
    {"presets_save", kPresetsSave, A, b::not_built},
    {"byok_set_key", kByokSetKey, A, b::not_built},
    {"history_list", kHistoryList, A, b::not_built},
    {"files_upload", kFilesUpload, A, b::not_built},
    {"files_delete", kFilesDelete, A, b::not_built},
    {"get_settings", {}, S, b::get_settings},
    {"set_settings", kSetSettings, S, b::set_settings},
    {"report_error", kReportError, S, b::report_error},
    {"support_send", kSupportSend, A, b::support_send},
    {"check_update", {}, A, b::check_update},
    {"start_session", kStartSession, A, b::not_built},
    {"pause_session", {}, S, b::pause_session},
    {"open_external", kUrl, S, b::open_external},
    {"history_clear", {}, A, b::not_built},
    {"models_status", {}, S, b::models_status},
    {"models_delete", kId, S, b::models_delete},
    {"resume_session", {}, S, b::resume_session},
    {"auth_providers", {}, B, b::not_built},
    {"presets_delete", kId, A, b::not_built},
    {"history_search", kHistorySearch, A, b::not_built},
    {"history_delete", kId, A, b::not_built},
    {"history_export", kHistoryExport, A, b::not_built},
    {"install_update", {}, A, b::install_update},
    {"byok_delete_key", kProvider, A, b::not_built},
    {"audio_test_stop", {}, S, b::audio_test_stop},
    {"models_download", kId, S, b::models_download},
    {"audio_test_start", {}, S, b::audio_test_start},
    {"set_input_device", kDevice, S, b::set_input_device},
    {"auth_request_code", kEmail, A, b::not_built},
    {"request_suggestion", kHint, S, b::request_suggestion},
    {"permissions_status", {}, A, b::not_built},
    {"list_audio_devices", {}, A, b::not_built},
    {"overlay_set_regions", kRects, S, b::overlay_set_regions, true},
    {"overlay_interactive", {}, S, b::overlay_interactive},
    {"save_overlay_bounds", {}, S, b::save_overlay_bounds, true},
    {"set_overlay_opacity", kOpacity, S, b::set_overlay_opacity},
    {"support_diagnostics", {}, A, b::support_diagnostics},
    {"reset_overlay_layout", {}, S, b::reset_overlay_layout},
    {"history_name_speaker", kNameSpeaker, A, b::not_built},
    {"history_set_accepted", kSetAccepted, A, b::not_built},
    {"set_session_languages", kSessionLanguages, S, b::set_session_languages},
    {"auth_google_available", {}, S, b::auth_google_available},
    {"track_upgrade_clicked", kSurface, S, b::track_upgrade_clicked},
    {"set_overlay_interactive", kInteractive, S, b::set_overlay_interactive},
    {"open_permission_settings", kKind, S, b::open_permission_settings},
    {"request_microphone_permission", {}, S, b::request_microphone_permission},
};

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Sync:
      return "sync";
    case Kind::Async:
      return "async";
    case Kind::AsyncBlocking:
      return "blocking";
  }
  return "?";
}

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace orvek::commands
