#include "core/engine/ask.hpp"

#include <span>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/model/approval.hpp"
#include "core/policy/rule_set_json.hpp"

namespace korva {
namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json();
}

// The wait settings in the row's declared order, wait first: the shared
// writer sorts its keys for the canonical forms.
Json wait_in_declared_order(const WaitSettings& wait) {
  Json sorted = wait_settings_serialize(wait);
  Json::Object o;
  o.emplace_back("wait", *sorted.find("wait"));
  o.emplace_back("on_timeout", *sorted.find("on_timeout"));
  return Json(std::move(o));
}

Json recommendation_to_value(const Recommendation& r) {
  Json::Object o;
  o.emplace_back("suggest", kSuggestNames[static_cast<std::size_t>(r.suggest)]);
  o.emplace_back("reason", kRecommendationReasonNames[static_cast<std::size_t>(r.reason)]);
  return Json(std::move(o));
}

Json shown_to_value(const Shown& shown) {
  Json::Object o;
  o.emplace_back("tool", shown.tool);
  o.emplace_back("what", shown.what);
  o.emplace_back("cwd", shown.cwd);
  return Json(std::move(o));
}

}  // namespace

std::string_view ask_status_name(AskStatus status) { return kAskStatusNames[static_cast<std::size_t>(status)]; }

bool is_closed_status(AskStatus status) {
  switch (status) {
    case AskStatus::Approved:
    case AskStatus::DeniedByUser:
    case AskStatus::Killed:
    case AskStatus::RefusedFlood:
    case AskStatus::Superseded: return true;
    default: return false;
  }
}

bool is_open_status(AskStatus status) {
  return status == AskStatus::Waiting || status == AskStatus::Held || status == AskStatus::ParkedForBrief;
}

Json provenance_to_value(const Provenance& p) {
  Json::Object o;
  o.emplace_back("value", p.value);
  o.emplace_back("kind", p.kind);
  o.emplace_back("source", p.source);
  o.emplace_back("receipt", or_null(p.receipt));
  return Json(std::move(o));
}

Json ask_to_value(const Ask& ask) {
  Json::Array provenance;
  provenance.reserve(ask.provenance.size());
  for (const auto& p : ask.provenance) provenance.push_back(provenance_to_value(p));
  Json::Array script;
  script.reserve(ask.script.size());
  for (const auto& note : ask.script) script.push_back(script_note_to_value(note));

  Json::Object o;
  o.emplace_back("id", ask.id);
  o.emplace_back("request", request_to_value(ask.request));
  o.emplace_back("action_hash", ask.action_hash);
  o.emplace_back("tier", tier_serialize(ask.tier));
  o.emplace_back("reason", reason_to_value(ask.reason));
  o.emplace_back("created_ts", ask.created_ts);
  o.emplace_back("created_minute", ask.created_minute);
  o.emplace_back("wait", wait_in_declared_order(ask.wait));
  o.emplace_back("surface_at_ts", ask.surface_at_ts);
  o.emplace_back("status", ask_status_name(ask.status));
  o.emplace_back("recommendation", recommendation_to_value(ask.recommendation));
  o.emplace_back("connector_parked", ask.connector_parked);
  o.emplace_back("answered_ts", or_null(ask.answered_ts));
  o.emplace_back("provenance", Json(std::move(provenance)));
  o.emplace_back("script", Json(std::move(script)));
  o.emplace_back("shown", shown_to_value(ask.shown));
  if (ask.command_sha256) o.emplace_back(std::string(kCommandSha256Key), *ask.command_sha256);
  if (!ask.summary.empty()) o.emplace_back("summary", ask.summary);
  return Json(std::move(o));
}

std::string ask_json(const Ask& ask) { return json_compact(ask_to_value(ask)); }

ReadResult<AskStatus> read_ask_status(const Json& v) { return read_plain_enum<AskStatus>(v, kAskStatusNames); }

ReadResult<Provenance> read_provenance(const Json& v) {
  Provenance out;
  if (auto err = read_record(v, "struct Provenance",
                             {
                                 required("value", out.value, read_string),
                                 required("kind", out.kind, read_string),
                                 required("source", out.source, read_string),
                                 optional("receipt", out.receipt, read_i64),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Recommendation> read_recommendation(const Json& v) {
  Recommendation out;
  auto read_suggest = [](const Json& x) { return read_plain_enum<Suggest>(x, kSuggestNames); };
  auto read_advice_reason = [](const Json& x) {
    return read_plain_enum<RecommendationReason>(x, kRecommendationReasonNames);
  };
  if (auto err = read_record(v, "struct Recommendation",
                             {
                                 required("suggest", out.suggest, read_suggest),
                                 required("reason", out.reason, read_advice_reason),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Shown> read_shown(const Json& v) {
  Shown out;
  if (auto err = read_record(v, "struct Shown",
                             {
                                 required("tool", out.tool, read_string),
                                 required("what", out.what, read_string),
                                 required("cwd", out.cwd, read_string),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

ReadResult<Ask> read_ask(const Json& v) {
  Ask out;
  auto read_provenances = [](const Json& x) { return read_list<Provenance>(x, read_provenance); };
  auto read_notes = [](const Json& x) { return read_list<ScriptNote>(x, read_script_note); };
  if (auto err = read_record(v, "struct Ask",
                             {
                                 required("id", out.id, read_string),
                                 required("request", out.request, read_request),
                                 required("action_hash", out.action_hash, read_string),
                                 required("tier", out.tier, read_tier),
                                 required("reason", out.reason, read_reason),
                                 required("created_ts", out.created_ts, read_i64),
                                 required("created_minute", out.created_minute, read_u16),
                                 required("wait", out.wait, read_wait_settings),
                                 required("surface_at_ts", out.surface_at_ts, read_i64),
                                 required("status", out.status, read_ask_status),
                                 required("recommendation", out.recommendation, read_recommendation),
                                 required("connector_parked", out.connector_parked, read_bool),
                                 optional("answered_ts", out.answered_ts, read_i64),
                                 defaulted("provenance", out.provenance, read_provenances),
                                 defaulted("script", out.script, read_notes),
                                 defaulted("shown", out.shown, read_shown),
                             })) {
    return std::unexpected(std::move(*err));
  }
  if (auto err = read_command_sha256_member(v, out.command_sha256)) return std::unexpected(std::move(*err));
  // Rows written before asks carried their words have none; a member of
  // another type is left out rather than making the whole ask unreadable.
  if (v.is_object()) {
    if (const Json* summary = v.find("summary"); summary != nullptr && summary->is_string()) {
      out.summary = summary->as_string();
    }
  }
  return out;
}

ReadResult<Ask> ask_from_json_text(std::string_view text) { return read_from_text<Ask>(text, read_ask); }

std::optional<std::string> next_decisive_value(const Request& request, std::size_t& cursor) {
  while (cursor < request.params.size()) {
    const Param& param = request.params[cursor++];
    if (param.decisive) return param.value;
  }
  return std::nullopt;
}

std::vector<std::string> decisive_values(const Request& request) {
  std::vector<std::string> out;
  std::size_t cursor = 0;
  while (auto value = next_decisive_value(request, cursor)) out.push_back(std::move(*value));
  return out;
}

bool is_command_service(std::string_view service) {
  return service == "shell" || service == "unreadable-command";
}

}  // namespace korva
