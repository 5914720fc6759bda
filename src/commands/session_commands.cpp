// Starting a meeting from the page, the permission report and the device list.

#include "src/app/session.hpp"
#include "src/audio/devices.hpp"
#include "src/commands/bodies.hpp"
#include "src/commands/records.hpp"
#include "src/telemetry/events.hpp"

namespace orvek::commands::bodies {

namespace {

constexpr std::string_view kGranted = "granted";

}  // namespace

Outcome start_session(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  // An empty source language is passed on as it is; only an absent or null one means "detect".
  auto started = app::begin_session(call.env.app, *call.state, args.text(0), args.opt_text(1), args.opt_text(2));
  if (!started) return refusal(started.error());
  return answer_null();
}

Outcome permissions_status(const Call& call, const Args&) {
  // Linux asks no permission for either kind: both are granted. The first report of a run records the grants.
  if (call.state) {
    const app::ReportedPermissions granted{{std::string(kGranted)}, {std::string(kGranted)}};
    const auto previous = call.state->reported_permissions.exchange(granted);
    if (const auto& telemetry = call.state->telemetry) {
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
  return answer_json(records::permissions_status_json(kGranted, kGranted));
}

Outcome list_audio_devices(const Call& call, const Args&) {
  auto backend = call.env.app ? call.env.app->audio_backend() : nullptr;
  if (!backend) return state_not_ready();
  auto devices = audio::list_devices(*backend);
  if (!devices) return refusal(devices.error());
  return answer_json(records::audio_devices_json(*devices));
}

}  // namespace orvek::commands::bodies
