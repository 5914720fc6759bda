/*
 * Translates session messages between livecore's plain structs and the protobuf classes, so that
 * libprotobuf does the reading and writing of the bytes. Encoding goes struct, `to_pb`,
 * `SerializeAsString`; decoding goes `ParseFromString`, `from_pb`, struct. The overloads in the
 * unnamed namespace copy field by field and check no values, so what a test sees is what
 * libprotobuf made of the bytes. A new message or field has to be added to both directions here,
 * or it is dropped silently. Nothing is shared between calls.
 */
#include "support/proto_oracle.hpp"

#include "session.pb.h"

namespace orvek::testing {

namespace pb = ::orvek::session;
namespace lc = ::livecore::proto;

namespace {

// `source` is set only when the struct has one. An empty but present source is still set, so the
// reader can tell "no source" from "source is an empty string".
void to_pb(const lc::LanguagePair& in, pb::LanguagePair* out) {
  if (in.source) out->set_source(*in.source);
  out->set_target(in.target);
}
// Asks `has_source` first, because the plain getter returns an empty string for an absent field
// and the difference would be lost.
lc::LanguagePair from_pb(const pb::LanguagePair& in) {
  lc::LanguagePair out;
  if (in.has_source()) out.source = in.source();
  out.target = in.target();
  return out;
}

// Tries the variant's alternatives in turn; at most one `get_if` can match. When none does, no
// `msg` case is chosen and the message serialises to zero bytes.
pb::ClientMessage to_pb(const lc::ClientMessage& in) {
  pb::ClientMessage out;
  if (auto* s = std::get_if<lc::SessionStart>(&in.msg)) {
    // Calling the `mutable_` accessor already selects this case of the oneof, so a message whose
    // fields are all at their defaults still arrives as a session start.
    auto* m = out.mutable_session_start();
    m->set_meeting_id(s->meeting_id);
    m->set_client_version(s->client_version);
    // Reaching through `mutable_flags` marks the submessage as present, so it is written even when
    // `local_stt` is false. The same holds for `languages` in the next step.
    m->mutable_flags()->set_local_stt(s->flags.local_stt);
    to_pb(s->languages, m->mutable_languages());
  } else if (auto* f = std::get_if<lc::AudioFrame>(&in.msg)) {
    auto* m = out.mutable_audio_frame();
    m->set_channel(f->channel);
    m->set_seq(f->seq);
    m->set_pcm(f->pcm);
    m->set_t_ms(f->t_ms);
  } else if (auto* t = std::get_if<lc::LocalTranscript>(&in.msg)) {
    auto* m = out.mutable_local_transcript();
    m->set_channel(t->channel);
    m->set_text(t->text);
    m->set_t_start(t->t_start);
    m->set_t_end(t->t_end);
    m->set_is_final(t->is_final);
  } else if (auto* e = std::get_if<lc::SegmentEnd>(&in.msg)) {
    auto* m = out.mutable_segment_end();
    m->set_channel(e->channel);
    m->set_t_start(e->t_start);
    m->set_t_end(e->t_end);
  } else if (auto* c = std::get_if<lc::Control>(&in.msg)) {
    // The control case is chosen before the command is looked at, so a control without a command
    // is still sent as a control and not as an empty message.
    auto* m = out.mutable_control();
    if (auto* p = std::get_if<lc::Pause>(&c->cmd)) m->set_pause(p->value);
    else if (auto* r = std::get_if<lc::Resume>(&c->cmd)) m->set_resume(r->value);
    else if (auto* l = std::get_if<lc::SetLanguages>(&c->cmd)) to_pb(l->languages, m->mutable_set_languages());
    else if (auto* q = std::get_if<lc::RequestSuggestion>(&c->cmd)) {
      auto* rs = m->mutable_request_suggestion();
      // Both texts keep their presence: an unset optional leaves the field out, while an empty
      // string is written as an empty field.
      if (q->hint) rs->set_hint(*q->hint);
      if (q->reserved) rs->set_reserved_text(*q->reserved);
    } else if (auto* g = std::get_if<lc::Regenerate>(&c->cmd)) {
      auto* rg = m->mutable_regenerate();
      rg->set_id(g->id);
      rg->set_mode(g->mode);
    } else if (auto* sf = std::get_if<lc::SetFeatures>(&c->cmd)) {
      auto* f2 = m->mutable_set_features();
      f2->set_translation(sf->translation);
      f2->set_prompter(sf->prompter);
      f2->set_prompter_manual(sf->prompter_manual);
    }
  }
  return out;
}

// Reverse of the client `to_pb`. The structs are filled by position, so the argument order must
// follow the member order in livecore/protocol.hpp; swapping two neighbours of the same type, such
// as `t_start` and `t_end`, would still compile.
lc::ClientMessage from_pb(const pb::ClientMessage& in) {
  lc::ClientMessage out;
  // Protobuf keeps the last oneof member it meets on the wire, so a frame that carries two
  // different ones takes the branch of the later one.
  switch (in.msg_case()) {
    case pb::ClientMessage::kSessionStart: {
      const auto& m = in.session_start();
      out.msg = lc::SessionStart{m.meeting_id(), m.client_version(), lc::ClientFlags{m.flags().local_stt()},
                                 from_pb(m.languages())};
      break;
    }
    case pb::ClientMessage::kAudioFrame: {
      const auto& m = in.audio_frame();
      out.msg = lc::AudioFrame{m.channel(), m.seq(), m.pcm(), m.t_ms()};
      break;
    }
    case pb::ClientMessage::kLocalTranscript: {
      const auto& m = in.local_transcript();
      out.msg = lc::LocalTranscript{m.channel(), m.text(), m.t_start(), m.t_end(), m.is_final()};
      break;
    }
    case pb::ClientMessage::kSegmentEnd: {
      const auto& m = in.segment_end();
      out.msg = lc::SegmentEnd{m.channel(), m.t_start(), m.t_end()};
      break;
    }
    case pb::ClientMessage::kControl: {
      const auto& m = in.control();
      lc::Control c;
      switch (m.cmd_case()) {
        case pb::Control::kPause: c.cmd = lc::Pause{m.pause()}; break;
        case pb::Control::kResume: c.cmd = lc::Resume{m.resume()}; break;
        case pb::Control::kSetLanguages: c.cmd = lc::SetLanguages{from_pb(m.set_languages())}; break;
        case pb::Control::kRequestSuggestion: {
          lc::RequestSuggestion r;
          if (m.request_suggestion().has_hint()) r.hint = m.request_suggestion().hint();
          if (m.request_suggestion().has_reserved_text()) r.reserved = m.request_suggestion().reserved_text();
          c.cmd = r;
          break;
        }
        case pb::Control::kRegenerate: c.cmd = lc::Regenerate{m.regenerate().id(), m.regenerate().mode()}; break;
        case pb::Control::kSetFeatures:
          c.cmd = lc::SetFeatures{m.set_features().translation(), m.set_features().prompter(),
                                  m.set_features().prompter_manual()};
          break;
        // `c.cmd` keeps its default value here, and the message is still stored as a control
        // below.
        case pb::Control::CMD_NOT_SET: break;
      }
      out.msg = c;
      break;
    }
    // Reached for empty input and for frames that hold only unknown fields, which protobuf parses
    // without error. The result is then a default-constructed message, not a failure.
    case pb::ClientMessage::MSG_NOT_SET: break;
  }
  return out;
}

// Server counterpart of the client conversion, with the same rule: no matching alternative means
// no case set and zero bytes.
pb::ServerMessage to_pb(const lc::ServerMessage& in) {
  pb::ServerMessage out;
  if (auto* t = std::get_if<lc::Transcript>(&in.msg)) {
    auto* m = out.mutable_transcript();
    m->set_utterance_id(t->utterance_id);
    m->set_channel(t->channel);
    m->set_text(t->text);
    m->set_lang(t->lang);
    m->set_is_final(t->is_final);
    m->set_t_start(t->t_start);
    m->set_t_end(t->t_end);
    m->set_speaker(t->speaker);
  } else if (auto* tr = std::get_if<lc::Translation>(&in.msg)) {
    auto* m = out.mutable_translation();
    m->set_utterance_id(tr->utterance_id);
    m->set_text(tr->text);
    m->set_is_final(tr->is_final);
  } else if (auto* s = std::get_if<lc::Suggestion>(&in.msg)) {
    auto* m = out.mutable_suggestion();
    m->set_id(s->id);
    // Copied only when present, so a suggestion that belongs to no utterance stays distinguishable
    // from one with a default id.
    if (s->utterance_id) m->set_utterance_id(*s->utterance_id);
    m->set_chunk_target(s->chunk_target);
    m->set_chunk_native(s->chunk_native);
    m->set_done(s->done);
  } else if (auto* q = std::get_if<lc::Quota>(&in.msg)) {
    auto* m = out.mutable_quota();
    m->set_minutes_left(q->minutes_left);
    m->set_warn(q->warn);
  } else if (auto* e = std::get_if<lc::Error>(&in.msg)) {
    auto* m = out.mutable_error();
    m->set_code(e->code);
    m->set_retryable(e->retryable);
    m->set_message(e->message);
  } else if (auto* l = std::get_if<lc::Latency>(&in.msg)) {
    auto* m = out.mutable_latency();
    m->set_utterance_id(l->utterance_id);
    m->set_vad_ms(l->vad_ms);
    m->set_network_ms(l->network_ms);
    m->set_stt_ms(l->stt_ms);
    m->set_translate_ms(l->translate_ms);
    m->set_suggest_ttft_ms(l->suggest_ttft_ms);
  } else if (auto* r = std::get_if<lc::SessionReady>(&in.msg)) {
    out.mutable_session_ready()->set_continuous_audio(r->continuous_audio);
  }
  return out;
}

lc::ServerMessage from_pb(const pb::ServerMessage& in) {
  lc::ServerMessage out;
  switch (in.msg_case()) {
    case pb::ServerMessage::kTranscript: {
      const auto& m = in.transcript();
      out.msg = lc::Transcript{m.utterance_id(), m.channel(), m.text(), m.lang(), m.is_final(), m.t_start(), m.t_end(),
                               m.speaker()};
      break;
    }
    case pb::ServerMessage::kTranslation: {
      const auto& m = in.translation();
      out.msg = lc::Translation{m.utterance_id(), m.text(), m.is_final()};
      break;
    }
    case pb::ServerMessage::kSuggestion: {
      const auto& m = in.suggestion();
      // The second member is the optional utterance id. It starts as none and is filled only if
      // the field was on the wire.
      lc::Suggestion s{m.id(), std::nullopt, m.chunk_target(), m.chunk_native(), m.done()};
      if (m.has_utterance_id()) s.utterance_id = m.utterance_id();
      out.msg = s;
      break;
    }
    case pb::ServerMessage::kQuota: out.msg = lc::Quota{in.quota().minutes_left(), in.quota().warn()}; break;
    case pb::ServerMessage::kError:
      out.msg = lc::Error{in.error().code(), in.error().retryable(), in.error().message()};
      break;
    case pb::ServerMessage::kLatency: {
      const auto& m = in.latency();
      out.msg = lc::Latency{m.utterance_id(), m.vad_ms(), m.network_ms(), m.stt_ms(), m.translate_ms(),
                            m.suggest_ttft_ms()};
      break;
    }
    case pb::ServerMessage::kSessionReady: out.msg = lc::SessionReady{in.session_ready().continuous_audio()}; break;
    case pb::ServerMessage::MSG_NOT_SET: break;
  }
  return out;
}

}  // namespace

// None means libprotobuf could not parse the bytes. A frame that parses but names no known message
// comes back as a value, so callers must also look at which alternative `msg` holds.
std::optional<lc::ClientMessage> decode_client_message(const std::string& bytes) {
  pb::ClientMessage m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  return from_pb(m);
}

std::string encode_server_message(const lc::ServerMessage& message) { return to_pb(message).SerializeAsString(); }

std::string encode_client_message_reference(const lc::ClientMessage& message) {
  return to_pb(message).SerializeAsString();
}

// Follows the same rule as the client direction: none is for unparsable bytes only, and a message
// without a known case is returned with its default `msg`.
std::optional<lc::ServerMessage> decode_server_message_reference(const std::string& bytes) {
  pb::ServerMessage m;
  if (!m.ParseFromString(bytes)) return std::nullopt;
  return from_pb(m);
}

}  // namespace orvek::testing
