// Sound devices and permissions: the device list, the preferred microphone, the permission report and page,
// and the sound test.

#include "src/core/session.hpp"
#include "src/audio/audio_test.hpp"
#include "src/audio/devices.hpp"
#include "src/audio/mic.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/records.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::commands::bodies {

namespace {

constexpr std::string_view kGranted = "granted";

}  // namespace

Outcome list_audio_devices(const Call& call, const Args&) {
  // An empty application handle and a missing backend end the same way, in the refusal that
  // start-up is not over.
  auto backend = call.env.app ? call.env.app->audio_backend() : nullptr;
  if (!backend) return state_not_ready();
  auto devices = audio::list_devices(*backend);
  if (!devices) return refusal(devices.error());
  return answer_json(records::audio_devices_json(*devices));
}

Outcome set_input_device(const Call&, const Args& args) {
  const std::string& device = args.text("device");
  // The empty text stands for no preference and is passed on as an empty optional; any other text
  // is passed as it came.
  audio::set_preferred_mic(device.empty() ? std::nullopt : std::optional<std::string>(device));
  return answer_null();
}

Outcome permissions_status(const Call& call, const Args&) {
  // Linux asks no permission for either kind: both are granted. The first report of a run records the grants.
  if (call.state) {
    const app::ReportedPermissions granted{{std::string(kGranted)}, {std::string(kGranted)}};
    // The swap stores the grants and returns what was there before, so the loop below can tell a
    // new grant from one already reported. After one call both values are "granted", and a second
    // call sends no event.
    const auto previous = call.state->reported_permissions.exchange(granted);
    // The swap has already happened at this point. A first report made without telemetry therefore
    // counts as reported, and later calls send nothing for it.
    if (const auto& telemetry = call.state->telemetry) {
      // The pointers lead into `previous`, which lives until the end of the enclosing block.
      const std::pair<const app::PermissionState*, std::string_view> kinds[] = {
          {&previous.microphone, "mic"}, {&previous.system_audio, "system_audio"}};
      for (const auto& [before, kind] : kinds) {
        if (before->value == kGranted) continue;
        telemetry::Properties props;
        telemetry::add_string_property(props, "kind", kind);
        telemetry::add_bool_property(props, "granted", true);
        telemetry::telemetry_capture(*telemetry, "permission_granted", std::move(props));
      }
    }
  }
  // The answer does not depend on the state, so a page also gets it before start-up has ended.
  return answer_json(records::permissions_status_json(kGranted, kGranted));
}

Outcome request_microphone_permission(const Call&, const Args&) { return answer_null(); }

Outcome open_permission_settings(const Call&, const Args& args) {
  if (auto r = audio::open_privacy_settings(args.text("kind")); !r) return refusal(r.error());
  return answer_null();
}

Outcome audio_test_start(const Call& call, const Args&) {
  if (!call.state) return state_not_ready();
  if (auto r = app::audio_test_start(call.env.app, *call.state); !r) return refusal(r.error());
  // Says only that the start call did not fail.
  return answer_json(R"({"started":true})");
}

// Needs no state, unlike the start command, so it can be called at any time.
Outcome audio_test_stop(const Call&, const Args&) {
  audio::audio_test_stop();
  return answer_null();
}

}  // namespace orvek::commands::bodies
