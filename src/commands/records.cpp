/*
 * Turns history records, audio devices and permission words into the JSON that command answers
 * carry. One group of functions builds ordered objects that a caller can still extend or nest,
 * while those ending in _json return finished text. Larger records reuse the smaller writers, so a
 * key added to a meeting item also appears in the meeting list and in the detail. No state is kept
 * between calls.
 */
#include "src/commands/records.hpp"

namespace orvek::commands::records {

using json::OrderedJson;

OrderedJson meeting_langs(const history::MeetingLangs& langs) {
  // The order of the assignments is the order of the keys in the answer, here and in the writers
  // below, so moving a line changes the output.
  OrderedJson j;
  j["source"] = langs.source;
  j["target"] = langs.target;
  return j;
}

OrderedJson meeting_item(const history::MeetingItem& item) {
  OrderedJson j;
  j["id"] = item.id;
  j["startedAt"] = item.started_at;
  // A meeting with no end time yet keeps its key, with null as the value.
  j["endedAt"] = json::value_or_null(item.ended_at);
  j["durationSec"] = item.duration_sec;
  j["langs"] = meeting_langs(item.langs);
  j["presetName"] = item.preset_name;
  j["summary"] = item.summary;
  j["firstLine"] = item.first_line;
  return j;
}

OrderedJson utterance_row(const history::UtteranceRow& row) {
  OrderedJson j;
  j["id"] = row.id;
  j["ord"] = row.ord;
  j["channel"] = row.channel;
  j["tStartMs"] = row.t_start_ms;
  j["tEndMs"] = row.t_end_ms;
  j["original"] = row.original;
  j["translation"] = row.translation;
  j["speaker"] = row.speaker;
  j["speakerName"] = row.speaker_name;
  return j;
}

OrderedJson suggestion_row(const history::SuggestionRow& row) {
  OrderedJson j;
  j["id"] = row.id;
  j["utteranceId"] = json::value_or_null(row.utterance_id);
  j["textTarget"] = row.text_target;
  j["textNative"] = row.text_native;
  j["accepted"] = row.accepted;
  return j;
}

OrderedJson meeting_detail(const history::MeetingDetail& detail) {
  // Starting from the finished item puts its keys at the top level of the detail, beside the two
  // arrays, not in a nested object.
  OrderedJson j = meeting_item(detail.meeting);
  j["utterances"] = json::array_of(detail.utterances, utterance_row);
  j["suggestions"] = json::array_of(detail.suggestions, suggestion_row);
  return j;
}

OrderedJson search_hit(const history::SearchHit& hit) {
  OrderedJson j;
  j["meetingId"] = hit.meeting_id;
  j["startedAt"] = hit.started_at;
  j["utteranceId"] = hit.utterance_id;
  j["channel"] = hit.channel;
  j["tStartMs"] = hit.t_start_ms;
  j["original"] = hit.original;
  j["translation"] = hit.translation;
  return j;
}

std::string meeting_items_json(const std::vector<history::MeetingItem>& items) {
  return json::dump(json::array_of(items, meeting_item));
}

std::string search_hits_json(const std::vector<history::SearchHit>& hits) {
  return json::dump(json::array_of(hits, search_hit));
}

OrderedJson audio_device(const audio::AudioDevice& device) {
  OrderedJson j;
  j["id"] = device.id;
  j["name"] = device.name;
  j["default"] = device.is_default;
  // The same flag goes out under two keys; both read one field, so they cannot disagree.
  j["isDefault"] = device.is_default;
  return j;
}

std::string audio_devices_json(const audio::AudioDevices& devices) {
  OrderedJson j;
  j["inputs"] = json::array_of(devices.inputs, audio_device);
  j["outputs"] = json::array_of(devices.outputs, audio_device);
  return json::dump(j);
}

// Both words are written as given, with no check against the list in the header, so the caller
// must keep to it.
std::string permissions_status_json(std::string_view microphone, std::string_view system_audio) {
  OrderedJson j;
  j["microphone"] = std::string(microphone);
  j["systemAudio"] = std::string(system_audio);
  return json::dump(j);
}

}  // namespace orvek::commands::records
