// Meeting presets and their documents, held by the service. The preset list and save keep the state's
// preset-name cache (id → name) current; nothing ever removes an entry from it. A document is uploaded only from
// a path the calling page was given by its open dialog or a drop on its window.

#include <filesystem>

#include "src/api/client.hpp"
#include "src/commands/bodies.hpp"
#include "src/encoding/text.hpp"

namespace orvek::commands::bodies {

namespace {

#define ORVEK_NEED_API(call)                                         \
  if (!(call).state || !(call).state->api) return state_not_ready(); \
  api::ApiClient& client = *(call).state->api

void remember_name(app::AppState& state, const api::Preset& preset) {
  state.presets.with([&](std::map<std::string, std::string>& names) { names[preset.id] = preset.name; });
}

}  // namespace

// ---- documents

Outcome files_list(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  auto files = client.api_list_files(args.text("presetId"));
  if (!files) return refusal(files.error());
  return answer_json(json::dump(json::array_of(*files, [](const api::PresetFile& f) { return f.serialize(); })));
}

Outcome files_upload(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  // Only a file the calling page was given (its open dialog, a drop on its window) is read and sent.
  const std::string& path = args.text("path");
  if (!call.grants || !call.grants->may_read(path)) {
    return livecore::fail("forbidden path: " + encoding::text::quote(path));
  }
  auto file = client.api_upload_file(args.text("presetId"), std::filesystem::path(path));
  if (!file) return refusal(file.error());
  return answer_json(file->to_json_vec());
}

Outcome files_delete(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  if (auto r = client.api_delete_file(args.text("presetId"), args.text("fileId")); !r) return refusal(r.error());
  return answer_null();
}

// ---- presets

Outcome presets_list(const Call& call, const Args&) {
  ORVEK_NEED_API(call);
  auto presets = client.api_list_presets();
  if (!presets) return refusal(presets.error());
  call.state->presets.with([&](std::map<std::string, std::string>& names) {
    for (const auto& p : *presets) names[p.id] = p.name;
  });
  return answer_json(json::dump(json::array_of(*presets, [](const api::Preset& p) { return p.serialize(); })));
}

Outcome presets_save(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  auto stored = client.api_save_preset(args.preset("preset"));
  if (!stored) return refusal(stored.error());
  remember_name(*call.state, *stored);
  return answer_json(stored->to_json_vec());
}

Outcome presets_delete(const Call& call, const Args& args) {
  ORVEK_NEED_API(call);
  if (auto r = client.api_delete_preset(args.text("id")); !r) return refusal(r.error());
  return answer_null();
}

}  // namespace orvek::commands::bodies
