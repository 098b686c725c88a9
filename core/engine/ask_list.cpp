#include "core/engine/ask_list.hpp"

#include <utility>

#include "core/engine/ask.hpp"
#include "core/engine/ask_map.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/policy/rule_set_json.hpp"

namespace korva {
namespace {

std::string two_digits(std::uint32_t n) {
  std::string out;
  out.push_back(static_cast<char>('0' + n / 10 % 10));
  out.push_back(static_cast<char>('0' + n % 10));
  return out;
}

// How long a fixed or custom wait lasts, in the largest whole unit.
std::string wait_duration_text(const WaitChoice& choice) {
  switch (choice.kind) {
    case WaitChoiceKind::Secs30: return plural_count(30, "second");
    case WaitChoiceKind::Min2: return plural_count(2, "minute");
    case WaitChoiceKind::Min5: return plural_count(5, "minute");
    case WaitChoiceKind::Min15: return plural_count(15, "minute");
    case WaitChoiceKind::Hour1: return plural_count(1, "hour");
    case WaitChoiceKind::Hour4: return plural_count(4, "hour");
    case WaitChoiceKind::CustomSecs: {
      const std::uint64_t s = choice.value;
      if (s > 0 && s % 3600 == 0) return plural_count(s / 3600, "hour");
      if (s > 0 && s % 60 == 0) return plural_count(s / 60, "minute");
      return plural_count(s, "second");
    }
    case WaitChoiceKind::UntilMinuteOfDay:
    case WaitChoiceKind::UntilAnswered: break;
  }
  return {};
}

Json values_value(const Request& request) {
  Json::Array values;
  values.reserve(request.params.size());
  for (const Param& param : request.params) {
    values.push_back(Json(Json::Object{
        {"origin", origin_serialize(param.origin)},
        {"value", Json(param.value)},
    }));
  }
  return Json(std::move(values));
}

Json recommendation_value(const Recommendation& r) {
  return Json(Json::Object{
      {"reason", Json(kRecommendationReasonNames[static_cast<std::size_t>(r.reason)])},
      {"suggest", Json(kSuggestNames[static_cast<std::size_t>(r.suggest)])},
  });
}

Json provenance_list_value(const std::vector<Provenance>& provenance) {
  Json::Array out;
  out.reserve(provenance.size());
  for (const Provenance& p : provenance) out.push_back(provenance_to_value(p));
  return Json(std::move(out));
}

Json script_list_value(const std::vector<ScriptNote>& notes) {
  Json::Array out;
  out.reserve(notes.size());
  for (const ScriptNote& note : notes) out.push_back(script_note_to_value(note));
  return Json(std::move(out));
}

Json shown_value(const Shown& shown) {
  return Json(Json::Object{
      {"cwd", Json(shown.cwd)},
      {"tool", Json(shown.tool)},
      {"what", Json(shown.what)},
  });
}

}  // namespace

std::string minute_of_day_text(std::uint32_t minute) {
  return two_digits(minute / 60 % 24) + ":" + two_digits(minute % 60);
}

std::string plural_count(std::uint64_t count, std::string_view unit) {
  std::string out = std::to_string(count);
  out += ' ';
  out += unit;
  if (count != 1) out += 's';
  return out;
}

std::string ask_wait_text(const WaitSettings& wait) {
  if (wait.wait.kind == WaitChoiceKind::UntilAnswered) return "It waits until you answer. Nothing runs before then.";

  const bool until_time = wait.wait.kind == WaitChoiceKind::UntilMinuteOfDay;
  std::string out = until_time ? "Answer until " + minute_of_day_text(wait.wait.value)
                               : "Answer within " + wait_duration_text(wait.wait);
  if (wait.on_timeout.kind == OnTimeoutKind::HoldUntilMinuteOfDay) {
    out += "; after that Korva keeps it until " + minute_of_day_text(wait.on_timeout.value) + ", then says No.";
  } else {
    out += ", then Korva says No.";
  }
  return out;
}

Json ask_second_key_value(const Ask& ask, const SecondKeyState& second_key) {
  const auto rule = second_key_rule_for(second_key, ask.request);
  if (!rule) return Json();

  const auto pending = second_key.pending.find(ask.id);
  const bool first_key_in = pending != second_key.pending.end();
  // Holders are only named while settings are in force: broken settings
  // name nobody the person could turn to.
  Json::Array holders;
  if (const Settings* settings = second_key.mode.in_force()) {
    holders.reserve(settings->holders.size());
    for (const Holder& holder : settings->holders) holders.push_back(holder_to_value(holder));
  }
  return Json(Json::Object{
      {"deadline", first_key_in ? Json(pending->second.deadline) : Json()},
      {"first_key_in", Json(first_key_in)},
      {"holders", Json(std::move(holders))},
      {"rule", Json(*rule)},
  });
}

namespace {

// When a waiting ask times out, so that the person can see how long is
// left; none for an ask that waits until answered or is no longer waiting.
Json answer_by_value(const Ask& ask) {
  if (ask.status != AskStatus::Waiting) return Json();
  const std::optional<std::int64_t> due = ask_sweep_due(ask);
  return due ? Json(*due) : Json();
}

}  // namespace

Json ask_list_item(const Ask& ask, const SecondKeyState& second_key) {
  const Request& request = ask.request;
  return Json(Json::Object{
      {"action", action_kind_serialize(request.action)},
      {"agent", Json(request.agent_id)},
      {"answer_by", answer_by_value(ask)},
      {"connector_parked", Json(ask.connector_parked)},
      {"created", Json(ask.created_ts)},
      {"id", Json(ask.id)},
      {"provenance", provenance_list_value(ask.provenance)},
      {"reason", Json(reason_name(ask.reason))},
      {"recommendation", recommendation_value(ask.recommendation)},
      {"scope", Json(request.scope)},
      {"script", script_list_value(ask.script)},
      {"second_key", ask_second_key_value(ask, second_key)},
      {"service", Json(request.service)},
      {"shown", shown_value(ask.shown)},
      {"status", Json(ask_status_name(ask.status))},
      {"summary", Json(ask.summary)},
      {"surface_at", Json(ask.surface_at_ts)},
      {"tier", tier_serialize(ask.tier)},
      {"values", values_value(request)},
      {"wait", wait_settings_serialize(ask.wait)},
      {"wait_text", Json(ask_wait_text(ask.wait))},
  });
}

Json asks_list_json(Engine& engine, std::int64_t now) {
  // A sweep that cannot save leaves the asks it did not reach as they were;
  // the list still shows what the store holds.
  (void)update_ask_timeouts(engine.asks, now);

  Json::Array items;
  // Open asks are never closed, so memory holds every one of them.
  for (const auto& [id, ask] : engine.asks.asks.kept()) {
    if (is_open_status(ask.status)) items.push_back(ask_list_item(ask, engine.second_key));
  }
  return Json(Json::Object{{"asks", Json(std::move(items))}});
}

}  // namespace korva
