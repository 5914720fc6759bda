// The speech models: the speech-to-text status, the local models on offer, their download and removal.

#include <nlohmann/json.hpp>

#include "src/commands/bodies.hpp"
#include "src/json/strict_reader.hpp"
#include "src/models/records.hpp"

namespace orvek::commands::bodies {

namespace {

// The model store start-up made; none in a router built without one.
#define ORVEK_NEED_MODELS(call)                            \
  if (!(call).env.models) return state_not_ready();        \
  models::ModelStore& store = *(call).env.models

}  // namespace

Outcome stt_status(const Call& call, const Args&) {
  auto mode = call.state ? call.state->settings.with([](const settings::Settings& s) { return s.ai.stt_mode; })
                         : settings::Settings::defaults().ai.stt_mode;
  return answer_json(models::to_json(models::stt_status(std::move(mode))).dump());
}

Outcome models_status(const Call& call, const Args&) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // Without a model store (a router built without one) there are no models to list.
  if (call.env.models) {
    for (const auto& info : call.env.models->list_models()) list.push_back(models::to_json(info));
  }
  return answer_json(json::dump(list));
}

Outcome models_delete(const Call& call, const Args& args) {
  if (!call.state) return state_not_ready();
  ORVEK_NEED_MODELS(call);
  auto& state = *call.state;
  const std::string& id = args.text("id");
  if (auto r = store.delete_model(id); !r) return refusal(r.error());
  // The engine lets go of a deleted model it was using.
  const auto* entry = models::find_catalog_entry(store.catalog(), id);
  if (entry == nullptr) return answer_null();
  const bool in_use = state.local_model.with([&](std::optional<std::string>& slot) {
    if (!slot || !std::string_view(*slot).ends_with(entry->file)) return false;
    slot.reset();
    return true;
  });
  if (in_use && state.engine) state.engine->set_local_stt(nullptr);
  return answer_null();
}

Outcome models_download(const Call& call, const Args& args) {
  ORVEK_NEED_MODELS(call);
  if (auto r = store.start_model_download(args.text("id")); !r) return refusal(r.error());
  return answer_null();
}

}  // namespace orvek::commands::bodies
