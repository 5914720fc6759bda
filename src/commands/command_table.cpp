/*
 * Holds the fixed list that ties each command name a page may call to its argument list, its way
 * of running and its body. The argument arrays come first because the rows refer to them by span
 * and do not copy them; several rows can share one array. find_command looks a name up and hands
 * back a pointer to its row, from which a caller can read the arguments, pick the thread by kind
 * and call the body. Nothing here changes at run time, so lookups share no mutable state.
 */
#include "src/commands/command_table.hpp"

#include "src/commands/bodies.hpp"

namespace orvek::commands {

namespace {

using T = ArgType;
namespace b = bodies;

// Each entry gives the key and the type it is read as. The keys must match the texts the bodies
// ask for, as in `args.text("id")`, so renaming one here means renaming it in the body too.
constexpr ArgSpec kRegenerate[] = {{"id", T::Text}, {"mode", T::Text}};
constexpr ArgSpec kFilesList[] = {{"presetId", T::Text}};
constexpr ArgSpec kSetStealth[] = {{"enabled", T::Boolean}};
constexpr ArgSpec kSetFeature[] = {{"name", T::Text}, {"on", T::Boolean}};
constexpr ArgSpec kAuthVerify[] = {{"email", T::Text}, {"code", T::Text}};
// Shared by history, preset and model rows, so a key added here would become part of all of those
// commands.
constexpr ArgSpec kId[] = {{"id", T::Text}};
constexpr ArgSpec kPresetsSave[] = {{"preset", T::Preset}};
constexpr ArgSpec kByokSetKey[] = {{"provider", T::Text}, {"key", T::Text}};
// The third field marks an argument that may be left out. The body reads such a key through the
// `opt_` accessors, as history_list does for `limit` and `cursor`, and must cope with no value.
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
// When `translation` is left out, history_export takes it as true, so only an explicit false turns
// it off.
constexpr ArgSpec kHistoryExport[] = {{"id", T::Text}, {"format", T::Text}, {"translation", T::Boolean, true}};
constexpr ArgSpec kProvider[] = {{"provider", T::Text}};
constexpr ArgSpec kDevice[] = {{"device", T::Text}};
constexpr ArgSpec kEmail[] = {{"email", T::Text}};
constexpr ArgSpec kHint[] = {{"hint", T::Text, true}};
constexpr ArgSpec kRects[] = {{"rects", T::Rects}};
constexpr ArgSpec kOpacity[] = {{"opacity", T::Unsigned}};
constexpr ArgSpec kNameSpeaker[] = {{"meetingId", T::Text}, {"speaker", T::Text}, {"name", T::Text}};
// This `id` is an integer and names a suggestion; the `id` of the other history rows is text and
// names a meeting. That is why the row cannot use kId.
constexpr ArgSpec kSetAccepted[] = {{"id", T::Integer}, {"accepted", T::Boolean}};
constexpr ArgSpec kSessionLanguages[] = {{"targetLang", T::Text}, {"sourceLang", T::Text, true}};
constexpr ArgSpec kSurface[] = {{"surface", T::Text}};
constexpr ArgSpec kInteractive[] = {{"interactive", T::Boolean}};
constexpr ArgSpec kKind[] = {{"kind", T::Text}};

// Short names keep the rows below on one line. A Sync body holds up the main thread until it
// returns, so a body that waits on the network belongs under another kind.
constexpr Kind S = Kind::Sync;
constexpr Kind A = Kind::Async;
// For bodies such as byok_list, which calls the service and waits for its reply before it can
// answer.
constexpr Kind N = Kind::AsyncService;
constexpr Kind B = Kind::AsyncBlocking;

// Grouped by name length, shortest first.
const CommandSpec kCommands[] = {
    {"get_me", {}, N, b::get_me},
    {"byok_list", {}, N, b::byok_list},
    {"regenerate", kRegenerate, S, b::regenerate},
    {"auth_apple", {}, B, b::auth_apple},
    {"files_list", kFilesList, N, b::files_list},
    {"stt_status", {}, S, b::stt_status},
    {"set_stealth", kSetStealth, S, b::set_stealth},
    {"set_feature", kSetFeature, S, b::set_feature},
    {"auth_verify", kAuthVerify, N, b::auth_verify},
    {"auth_google", {}, B, b::auth_google},
    {"auth_logout", {}, S, b::auth_logout},
    {"restart_app", {}, S, b::restart_app},
    {"history_get", kId, A, b::history_get},
    {"engine_state", {}, S, b::engine_state},
    {"stop_session", {}, S, b::stop_session},
    {"presets_list", {}, N, b::presets_list},
    {"presets_save", kPresetsSave, N, b::presets_save},
    {"byok_set_key", kByokSetKey, N, b::byok_set_key},
    {"history_list", kHistoryList, A, b::history_list},
    {"files_upload", kFilesUpload, N, b::files_upload},
    {"files_delete", kFilesDelete, N, b::files_delete},
    {"get_settings", {}, S, b::get_settings},
    {"set_settings", kSetSettings, S, b::set_settings},
    {"report_error", kReportError, S, b::report_error},
    {"support_send", kSupportSend, N, b::support_send},
    {"check_update", {}, N, b::check_update},
    {"start_session", kStartSession, N, b::start_session},
    {"pause_session", {}, S, b::pause_session},
    {"open_external", kUrl, S, b::open_external},
    {"history_clear", {}, A, b::history_clear},
    {"models_status", {}, S, b::models_status},
    {"models_delete", kId, S, b::models_delete},
    {"resume_session", {}, S, b::resume_session},
    {"auth_providers", {}, B, b::auth_providers},
    {"presets_delete", kId, N, b::presets_delete},
    {"history_search", kHistorySearch, A, b::history_search},
    {"history_delete", kId, A, b::history_delete},
    {"history_export", kHistoryExport, A, b::history_export},
    {"install_update", {}, N, b::install_update},
    {"byok_delete_key", kProvider, N, b::byok_delete_key},
    {"audio_test_stop", {}, S, b::audio_test_stop},
    {"models_download", kId, S, b::models_download},
    {"audio_test_start", {}, S, b::audio_test_start},
    {"set_input_device", kDevice, S, b::set_input_device},
    {"auth_request_code", kEmail, N, b::auth_request_code},
    {"request_suggestion", kHint, S, b::request_suggestion},
    {"permissions_status", {}, A, b::permissions_status},
    {"list_audio_devices", {}, A, b::list_audio_devices},
    {"overlay_set_regions", kRects, S, b::overlay_set_regions, true},
    {"overlay_interactive", {}, S, b::overlay_interactive},
    {"save_overlay_bounds", {}, S, b::save_overlay_bounds, true},
    {"set_overlay_opacity", kOpacity, S, b::set_overlay_opacity},
    {"support_diagnostics", {}, A, b::support_diagnostics},
    {"reset_overlay_layout", {}, S, b::reset_overlay_layout},
    {"history_name_speaker", kNameSpeaker, A, b::history_name_speaker},
    {"history_set_accepted", kSetAccepted, A, b::history_set_accepted},
    {"set_session_languages", kSessionLanguages, S, b::set_session_languages},
    {"auth_google_available", {}, S, b::auth_google_available},
    {"track_upgrade_clicked", kSurface, S, b::track_upgrade_clicked},
    {"set_overlay_interactive", kInteractive, S, b::set_overlay_interactive},
    {"open_permission_settings", kKind, S, b::open_permission_settings},
    {"request_microphone_permission", {}, S, b::request_microphone_permission},
};

}  // namespace

// Two kinds share the text "async", so the text cannot be turned back into a Kind. The switch has
// no default, which lets a compiler warn when a new kind is added without a name.
std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::Sync:
      return "sync";
    case Kind::Async:
    case Kind::AsyncService:
      return "async";
    case Kind::AsyncBlocking:
      return "blocking";
  }
  // Reached only by a value outside the four enumerators, for instance one cast from a number.
  return "?";
}

// The span looks into the static array, so it stays valid for the whole run and callers need not
// copy the rows.
std::span<const CommandSpec> command_table() { return kCommands; }

// Walks the rows from the top and stops at the first equal name, so a second row with the same
// name would never be reached. "get_me" matches on the first row; "Get_me" passes every row and
// gives null. The pointer leads into the static table and must not be freed.
const CommandSpec* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

}  // namespace orvek::commands
