#include "src/core/diagnostics_context.hpp"

#include <sys/utsname.h>

#include <cstdlib>

#include "src/audio/mic.hpp"
#include "src/platform/platform_constants.hpp"
#include "src/telemetry/log_tail.hpp"
#include "src/telemetry/redaction.hpp"

namespace orvek::app {

std::string machine_arch() {
  utsname u{};
  if (uname(&u) != 0) return std::string(platform::kUpdateArch);
  return u.machine;
}

telemetry::DiagnosticsContext build_diagnostics_context(const App& app, AppState& state,
                                                        const std::optional<std::filesystem::path>& log_file) {
  telemetry::DiagnosticsContext ctx;
  const settings::Settings settings = state.settings.get();
  const bool paused = state.paused.get();
  const EngineStatus status = state.status.get();
  const auto now = app->clock()->now();
  std::optional<ActiveMeeting> meeting = state.meeting.get();

  if (meeting) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - meeting->started_at).count();
    ctx.session_secs = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
    ctx.preset_used = meeting->preset_used;
  }
  ctx.session_state = meeting && paused ? "paused" : std::string(status_name(status));

  for (const auto& e : state.recent_errors.get()) ctx.recent_errors.push_back({e.at, e.code});

  ctx.microphone = audio::preferred_mic().value_or("");
  ctx.app_version = std::string(kAppVersion);
  ctx.os = std::string(platform::kOsName);
  ctx.mic_permission = "granted";
  ctx.screen_permission = "granted";
  const auto& f = settings.features;
  ctx.feature_switches = {{"transcript", f.transcript},
                          {"translation", f.translation},
                          {"prompter", f.prompter},
                          {"prompterAuto", f.prompter_auto},
                          {"recording", f.recording}};
  ctx.source_lang = settings.languages.source;
  ctx.target_lang = settings.languages.target;
  ctx.stt_mode = settings.ai.stt_mode;
  ctx.stt_effective = "cloud";

  if (log_file) {
    const char* home_env = std::getenv("HOME");
    const std::string home = home_env ? home_env : "";
    if (auto lines = telemetry::read_log_lines(*log_file)) {
      ctx.log_lines = telemetry::collect_log_tail(*lines, telemetry::kLogTailLines, home);
    }
    ctx.log_path = telemetry::replace_home_dir(log_file->string(), home);
  }

  ctx.build = "release";
  ctx.arch = machine_arch();
  ctx.usage_statistics = settings.privacy.telemetry;
  return ctx;
}

}  // namespace orvek::app
