#pragma once
// The bodies the command table points at. Each reads its arguments by position, in the table's order.

#include "src/commands/command_table.hpp"

namespace orvek::commands::bodies {

// Refuses with "not built": a command whose body is not part of this build yet.
Outcome not_built(const Call& call, const Args& args);

// Answered in the router's own folder.
Outcome request_microphone_permission(const Call& call, const Args& args);
Outcome set_overlay_opacity(const Call& call, const Args& args);
Outcome auth_google_available(const Call& call, const Args& args);
Outcome overlay_interactive(const Call& call, const Args& args);
Outcome audio_test_stop(const Call& call, const Args& args);
Outcome set_input_device(const Call& call, const Args& args);

}  // namespace orvek::commands::bodies
