#pragma once
// The body of every command of the table, grouped as the files that hold them: `<group>_commands.cpp`. Each body
// reads its arguments, does the command's work (or calls the one routine it shares with the tray, the engine's
// events or start-up) and answers.

#include "src/commands/command_table.hpp"

namespace orvek::commands::bodies {

// The refusal of a body called before start-up has handed the state over. The commands that never refuse answer
// then as with no session and default settings instead: the readers their defaults, the stops nothing.
inline Outcome state_not_ready() { return livecore::fail(std::string(kStateNotReady)); }
// A failure as the page sees it: the outermost message only.
inline Outcome refusal(const livecore::Error& e) { return livecore::fail(e.message); }

// session_commands.cpp: the meeting.
Outcome start_session(const Call& call, const Args& args);
Outcome stop_session(const Call& call, const Args& args);
Outcome pause_session(const Call& call, const Args& args);
Outcome resume_session(const Call& call, const Args& args);
Outcome engine_state(const Call& call, const Args& args);
Outcome set_session_languages(const Call& call, const Args& args);
Outcome regenerate(const Call& call, const Args& args);
Outcome request_suggestion(const Call& call, const Args& args);

// settings_commands.cpp: the settings record and the feature switches.
Outcome get_settings(const Call& call, const Args& args);
Outcome set_settings(const Call& call, const Args& args);
Outcome set_feature(const Call& call, const Args& args);

// overlay_commands.cpp: the overlay windows and capture exclusion.
Outcome overlay_set_regions(const Call& call, const Args& args);
Outcome overlay_interactive(const Call& call, const Args& args);
Outcome set_overlay_interactive(const Call& call, const Args& args);
Outcome set_overlay_opacity(const Call& call, const Args& args);
Outcome save_overlay_bounds(const Call& call, const Args& args);
Outcome reset_overlay_layout(const Call& call, const Args& args);
Outcome set_stealth(const Call& call, const Args& args);

// device_commands.cpp: sound devices, permissions and the sound test.
Outcome list_audio_devices(const Call& call, const Args& args);
Outcome set_input_device(const Call& call, const Args& args);
Outcome permissions_status(const Call& call, const Args& args);
Outcome request_microphone_permission(const Call& call, const Args& args);
Outcome open_permission_settings(const Call& call, const Args& args);
Outcome audio_test_start(const Call& call, const Args& args);
Outcome audio_test_stop(const Call& call, const Args& args);

// model_commands.cpp: the speech models.
Outcome stt_status(const Call& call, const Args& args);
Outcome models_status(const Call& call, const Args& args);
Outcome models_delete(const Call& call, const Args& args);
Outcome models_download(const Call& call, const Args& args);

// history_commands.cpp: the meeting history.
Outcome history_list(const Call& call, const Args& args);
Outcome history_get(const Call& call, const Args& args);
Outcome history_search(const Call& call, const Args& args);
Outcome history_delete(const Call& call, const Args& args);
Outcome history_clear(const Call& call, const Args& args);
Outcome history_name_speaker(const Call& call, const Args& args);
Outcome history_export(const Call& call, const Args& args);
Outcome history_set_accepted(const Call& call, const Args& args);

// preset_commands.cpp: the presets and their documents.
Outcome presets_list(const Call& call, const Args& args);
Outcome presets_save(const Call& call, const Args& args);
Outcome presets_delete(const Call& call, const Args& args);
Outcome files_list(const Call& call, const Args& args);
Outcome files_upload(const Call& call, const Args& args);
Outcome files_delete(const Call& call, const Args& args);

// account_commands.cpp: sign-in, the account and sign-out.
Outcome auth_request_code(const Call& call, const Args& args);
Outcome auth_verify(const Call& call, const Args& args);
Outcome auth_google(const Call& call, const Args& args);
Outcome auth_google_available(const Call& call, const Args& args);
Outcome auth_apple(const Call& call, const Args& args);
Outcome auth_providers(const Call& call, const Args& args);
Outcome get_me(const Call& call, const Args& args);
Outcome auth_logout(const Call& call, const Args& args);

// key_commands.cpp: the user's own provider keys.
Outcome byok_list(const Call& call, const Args& args);
Outcome byok_set_key(const Call& call, const Args& args);
Outcome byok_delete_key(const Call& call, const Args& args);

// support_commands.cpp: support, updates, links and the program itself.
Outcome support_diagnostics(const Call& call, const Args& args);
Outcome support_send(const Call& call, const Args& args);
Outcome report_error(const Call& call, const Args& args);
Outcome track_upgrade_clicked(const Call& call, const Args& args);
Outcome open_external(const Call& call, const Args& args);
Outcome check_update(const Call& call, const Args& args);
Outcome install_update(const Call& call, const Args& args);
Outcome restart_app(const Call& call, const Args& args);

}  // namespace orvek::commands::bodies
