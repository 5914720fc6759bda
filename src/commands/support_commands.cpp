// Support and the program itself: the diagnostics text, the problem report, the page's error reports and
// analytics, links opened in the browser, the update check and install, and the restart.

#include <filesystem>

#include "livecore/log.hpp"
#include "src/api/client.hpp"
#include "src/api/records.hpp"
#include "src/core/diagnostics_context.hpp"
#include "src/commands/bodies.hpp"
#include "src/encoding/text.hpp"
#include "src/platform/process_spawn.hpp"
#include "src/shell/shell.hpp"
#include "src/telemetry/crash.hpp"
#include "src/telemetry/diagnostics.hpp"
#include "src/telemetry/events.hpp"
#include "src/updater/install.hpp"
#include "src/updater/updater.hpp"

namespace orvek::commands::bodies {

namespace {

constexpr std::string_view kUpdaterTarget = "orvek_desktop_lib::updater";
constexpr std::string_view kSignInFirst = "sign in first: a report is filed against your account";
constexpr std::string_view kWriteWhatHappened = "write what happened first";
constexpr std::string_view kNoUpdate = "no update available";
constexpr std::string_view kOnlyHttpLinks = "only http(s) links are opened";

// Builds the answer of support_send. A filed ticket gives its id with false; a rate-limited one
// gives {"id":"","rateLimited":true}.
std::string ticket_result(std::string_view id, bool rate_limited) {
  json::OrderedJson j;
  j["id"] = std::string(id);
  j["rateLimited"] = rate_limited;
  return json::dump(j);
}

}  // namespace

Outcome support_diagnostics(const Call& call, const Args&) {
  if (!call.state) return state_not_ready();
  const auto ctx = app::build_diagnostics_context(call.env.app, *call.state, call.env.log_file);
  // The text is built under the ticket message's own character limit.
  const std::string text = telemetry::build_diagnostics(ctx, telemetry::kTicketMessageChars);
  return answer_json(json::dump(json::Json(text)));
}

// The checks run before the diagnostics are gathered, so a signed-out user or a blank report is
// refused without that work and without a request to the service.
Outcome support_send(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  auto& state = *call.state;
  if (!state.api || !state.api->api_is_signed_in()) return livecore::fail(std::string(kSignInFirst));
  const std::string& report = args.text("report");
  // Trimming serves this test only: a report of nothing but spaces is refused, while any other
  // goes on with its white space as typed.
  if (encoding::text::trim_white_space(report).empty()) return livecore::fail(std::string(kWriteWhatHappened));
  const std::string head = telemetry::ticket_head(report, args.opt_text("doing").value_or(""));
  const auto ctx = app::build_diagnostics_context(call.env.app, state, call.env.log_file);
  const std::string subject = telemetry::ticket_subject(ctx.app_version, ctx.os);
  const std::string message = telemetry::compose_ticket_message(head, ctx);
  auto sent = state.api->api_send_support_ticket(subject, message);
  if (sent) {
    // The log gets the ticket's id and the message's length, not the message.
    livecore::log::info(app::kLogTarget, "problem report sent",
                        {{"ticket", encoding::text::quote(*sent)}, {"chars", encoding::text::count_chars(message)}});
    return answer_json(ticket_result(*sent, false));
  }
  // Hitting the rate limit is answered as a success with the flag set, so the page can tell it
  // from a real failure without parsing error text. Other errors are refused below.
  if (api::is_rate_limited(sent.error())) {
    livecore::log::info(app::kLogTarget, "problem report refused: five per hour per account");
    return answer_json(ticket_result("", true));
  }
  return refusal(sent.error());
}

Outcome check_update(const Call& call, const Args&) {
  const updater::Updater updater(call.env.updater);
  auto info = updater::check_update(updater);
  // Only a failed check is refused; any other result is already JSON text and is passed on
  // unchanged.
  if (!info) return refusal(info.error());
  return answer_json(std::move(*info));
}

// The steps go from harmless to final: find the running image, check, download beside it, swap,
// restart. Every failure returns before the restart, and the swap is tried only once the download
// has succeeded.
Outcome install_update(const Call& call, const Args&) {
  // Only an AppImage replaces itself; any other installation belongs to the system's package manager.
  const auto target = updater::running_appimage();
  if (!target) return livecore::fail(std::string(updater::kPackageManagerUpdates));

  const updater::Updater updater(call.env.updater);
  // The check is made afresh, whatever an earlier check_update told the page. Its result has two
  // layers: an error means the check failed, an empty value means there is nothing to install.
  auto update = updater.check();
  if (!update) return refusal(update.error());
  if (!*update) return livecore::fail(std::string(kNoUpdate));

  // Each callback brings the length of one chunk, so the sum is kept here: chunks of 1000 and 500
  // bytes log 1000, then 1500. The total is logged only when it is known.
  std::uint64_t downloaded = 0;
  auto on_chunk = [&downloaded](std::size_t length, std::optional<std::uint64_t> total) {
    downloaded += length;
    livecore::log::Fields fields{{"downloaded", downloaded}};
    if (total) fields.emplace_back("total", *total);
    livecore::log::write(livecore::log::Level::Debug, kUpdaterTarget, "update download", std::move(fields));
  };
  auto on_finish = [] { livecore::log::info(kUpdaterTarget, "update downloaded, installing"); };
  // The package goes to a separate path derived from the target, so a broken download leaves the
  // installed image as it was.
  const auto staged = updater::staging_path(*target);
  auto package = updater.download(**update, staged, on_chunk, on_finish);
  if (!package) return refusal(package.error());
  if (auto installed = updater::replace_atomically(*package, *target); !installed) return refusal(installed.error());

  call.env.app->shell().restart();
  // The call stays open on purpose: the router sends no reply for an empty outcome, and the
  // restart ends the page that asked.
  return no_answer();
}

Outcome restart_app(const Call& call, const Args&) {
  call.env.app->shell().restart();
  return no_answer();
}

Outcome open_external(const Call&, const Args& args) {
  const std::string& url = args.text("url");
  if (!url.starts_with("https://") && !url.starts_with("http://")) return livecore::fail(std::string(kOnlyHttpLinks));
  auto opener = platform::find_program("xdg-open");
  if (!opener) return livecore::fail("could not launch the browser: xdg-open not found");
  // One literal argument, no shell; the browser may take its time, so nobody waits for it.
  if (auto r = platform::spawn_detached({opener->string(), url}); !r) return refusal(r.error());
  return answer_null();
}

// Without telemetry the report is dropped and still answered with null, so the page's error
// handling does not get a new error from reporting one.
Outcome report_error(const Call& call, const Args& args) {
  if (!call.state || !call.state->telemetry) return answer_null();
  // Kept in a local because the call below receives a pointer into it, or null when the page sent
  // no properties.
  const auto props = args.opt_json("props");
  telemetry::report_ui_error(*call.state->telemetry, args.text("kind"), args.opt_text("name").value_or("error"),
                             args.opt_text("location").value_or("unknown"), props ? &*props : nullptr);
  return answer_null();
}

Outcome track_upgrade_clicked(const Call& call, const Args& args) {
  // As with error reports, missing telemetry is no failure for the page.
  if (!call.state || !call.state->telemetry) return answer_null();
  telemetry::Properties props;
  telemetry::add_string_property(props, "surface", args.text("surface"));
  telemetry::telemetry_capture(*call.state->telemetry, "upgrade_clicked", std::move(props));
  return answer_null();
}

}  // namespace orvek::commands::bodies
