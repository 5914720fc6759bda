// The small commands answered here.

#include "livecore/log.hpp"
#include "src/audio/audio_test.hpp"
#include "src/audio/mic.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/event_bus.hpp"
#include "src/overlay/regions.hpp"

namespace orvek::commands::bodies {

// Nothing has to be asked for here, so the call succeeds at once with `null`.
Outcome request_microphone_permission(const Call&, const Args&) { return answer_null(); }

Outcome set_overlay_opacity(const Call&, const Args& args) {
  // The value goes to the debug log and nowhere else: no window or setting changes through this
  // command.
  livecore::log::debug(kLogTarget, "overlay opacity", {{"opacity", args.unsigned32(0)}});
  return answer_null();
}

Outcome auth_google_available(const Call& call, const Args&) {
  // Both halves of the Google client must be set. With no state yet, or with one half empty, the
  // page gets `false` rather than a refusal.
  const bool available =
      call.state && !call.state->google_client_id.empty() && !call.state->google_client_secret.empty();
  return answer_json(available ? "true" : "false");
}

Outcome overlay_interactive(const Call&, const Args&) {
  return answer_json(overlay::force_interactive.load() ? "true" : "false");
}

Outcome audio_test_stop(const Call&, const Args&) {
  audio::audio_test_stop();
  return answer_null();
}

Outcome set_input_device(const Call&, const Args& args) {
  const std::string& device = args.text(0);
  // An empty text clears the preference: it becomes no value, so the audio code is not given a
  // device with an empty name.
  audio::set_preferred_mic(device.empty() ? std::nullopt : std::optional<std::string>(device));
  return answer_null();
}

}  // namespace orvek::commands::bodies
