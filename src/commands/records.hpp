#pragma once
// JSON writers of the command answers that no library writes itself: the history records, the device list and
// the permission report. Every key is always written, in the order given; only the keys named nullable are ever
// null.

#include <string>
#include <string_view>
#include <vector>

#include "src/audio/devices.hpp"
#include "src/history/history.hpp"
#include "src/json/strict_reader.hpp"

namespace orvek::commands::records {

// {"source","target"}.
json::OrderedJson meeting_langs(const history::MeetingLangs& langs);
// {"id","startedAt","endedAt","durationSec","langs","presetName","summary","firstLine"}; "endedAt" may be null.
json::OrderedJson meeting_item(const history::MeetingItem& item);
// The eight keys of the item, then "utterances" and "suggestions".
json::OrderedJson meeting_detail(const history::MeetingDetail& detail);
// {"id","ord","channel","tStartMs","tEndMs","original","translation","speaker","speakerName"}.
json::OrderedJson utterance_row(const history::UtteranceRow& row);
// {"id","utteranceId","textTarget","textNative","accepted"}; "utteranceId" may be null.
json::OrderedJson suggestion_row(const history::SuggestionRow& row);
// {"meetingId","startedAt","utteranceId","channel","tStartMs","original","translation"}.
json::OrderedJson search_hit(const history::SearchHit& hit);

std::string meeting_items_json(const std::vector<history::MeetingItem>& items);
std::string search_hits_json(const std::vector<history::SearchHit>& hits);

// {"id","name","default","isDefault"}.
json::OrderedJson audio_device(const audio::AudioDevice& device);
// {"inputs","outputs"}.
std::string audio_devices_json(const audio::AudioDevices& devices);

// {"microphone","systemAudio"}, each "granted", "denied" or "unknown".
std::string permissions_status_json(std::string_view microphone, std::string_view system_audio);

}  // namespace orvek::commands::records
