#include "core/relay/phone_cards.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "core/action/agent_registry.hpp"
#include "core/engine/activity.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_view.hpp"
#include "core/engine/overview.hpp"
#include "core/engine/pass_cards.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_read.hpp"
#include "core/proof/proof_write.hpp"

namespace korva {
namespace {

constexpr std::int64_t kSecsPerDay = 86'400;
constexpr std::string_view kProofDay = "halvion.korva.proof-day";
constexpr std::string_view kProofWeek = "halvion.korva.proof-week";
constexpr std::string_view kProofMonth = "halvion.korva.proof-month";

std::int64_t count_of(const Json& object, std::string_view key) { return json_int64(object.find(key)).value_or(0); }

Json member_or_null(const Json& object, std::string_view key) {
  const Json* member = object.find(key);
  return member != nullptr ? *member : Json();
}

}  // namespace

Json phone_agent_rows(const Json& overview) {
  Json rows = Json::array();
  const Json* agents = overview.find("agents");
  if (agents == nullptr || !agents->is_array()) return rows;
  for (const Json& agent : agents->as_array()) {
    const Json* watching = agent.find("watching");
    Json row = Json::object();
    row.set("name", json_str_ref(agent, "name_en"));
    row.set("name_ro", json_str_ref(agent, "name_ro"));
    row.set("watching", watching != nullptr && watching->is_bool() && watching->as_bool());
    row.set("count", count_of(agent, "allowed") + count_of(agent, "asked") + count_of(agent, "stopped"));
    row.set("state", count_of(agent, "waiting") > 0 ? "waits" : "ok");
    rows.push_back(std::move(row));
  }
  return rows;
}

namespace {

Json notice_rows(const EngineNotices& notices) {
  Json rows = Json::array();
  for (auto it = notices.rbegin(); it != notices.rend() && rows.size() < kPhoneNotes; ++it) {
    Json row = Json::object();
    row.set("ts", it->ts);
    row.set("kind", it->kind);
    row.set("text", it->text_en);
    row.set("text_ro", it->text_ro);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json active_pass_cards(const Json& report) {
  Json cards = Json::array();
  const Json* passes = report.find("passes");
  if (passes == nullptr || !passes->is_array()) return cards;
  for (const Json& pass : passes->as_array()) {
    if (cards.size() >= kPhonePasses) break;
    if (json_str_ref(pass, "status") == "active") cards.push_back(phone_pass_card(pass));
  }
  return cards;
}

Json proof_cards(const std::filesystem::path& data_dir) {
  const std::filesystem::path folder = proof_dir(data_dir);
  const std::optional<std::string> owner_pub = read_owner_pub(data_dir);
  const std::optional<std::string_view> key =
      owner_pub ? std::optional<std::string_view>(*owner_pub) : std::nullopt;
  Json proof = Json::object();
  for (const auto& [name, kind] : {std::pair{"day", kProofDay}, {"week", kProofWeek}, {"month", kProofMonth}}) {
    std::optional<Json> card = latest_proof_card(folder, key, kind);
    proof.set(name, card ? std::move(*card) : Json());
  }
  proof.set("limit_en", kProofLimitEn);
  return proof;
}

}  // namespace

std::optional<Json> latest_proof_card(const std::filesystem::path& proof_folder,
                                      std::optional<std::string_view> owner_pub, std::string_view kind) {
  // The listing is sorted by kind and then label, so the last file of the
  // kind is its newest period.
  const ProofFileName* newest = nullptr;
  const std::vector<ProofFileName> files = list_proof_files(proof_folder);
  for (const ProofFileName& file : files) {
    if (file.kind == kind) newest = &file;
  }
  if (newest == nullptr) return std::nullopt;
  const std::optional<SignedDoc> doc = read_proof_file(proof_folder, kind, newest->label);
  if (!doc) return std::nullopt;
  std::optional<Json> summary = proof_summary_json(*doc, owner_pub);
  if (!summary) return std::nullopt;
  summary->set("doc", signed_doc_to_json(*doc));
  return summary;
}

std::optional<Json> phone_activity_line(const Json& item, std::int64_t utc_offset) {
  if (json_str_ref(item, "kind") != "decision") return std::nullopt;
  const std::string agent = agent_label(json_str_ref(item, "agent")).name_en;
  const Json* action = item.find("action");
  const std::string_view what =
      action != nullptr && action->is_string() ? std::string_view(action->as_string()) : std::string_view("act");
  const std::string_view outcome = json_str_ref(item, "outcome");
  std::string_view verb = "was stopped from trying to";
  if (outcome == "allow") {
    verb = "was allowed to";
  } else if (outcome == "ask" || outcome == "pending") {
    verb = "asked to";
  }

  // (ts + offset) modulo a day, taken non-negative. Each term is reduced
  // first, so a ts anywhere in the signed range cannot overflow the sum.
  const std::int64_t ts = json_int64(item.find("ts")).value_or(0);
  std::int64_t seconds = (ts % kSecsPerDay + utc_offset % kSecsPerDay) % kSecsPerDay;
  if (seconds < 0) seconds += kSecsPerDay;
  char when[6];
  std::snprintf(when, sizeof when, "%02d:%02d", static_cast<int>(seconds / 3600),
                static_cast<int>(seconds % 3600 / 60));

  Json line = Json::object();
  line.set("text", agent + " " + std::string(verb) + " " + std::string(what));
  line.set("when", std::string_view(when));
  return line;
}

Json phone_pass_card(const Json& pass) {
  const Json* card = pass.find("card");
  const Json none;
  const Json& shown = card != nullptr ? *card : none;
  const Json* en = shown.find("en");
  const Json* ro = shown.find("ro");
  Json out = Json::object();
  out.set("id", json_str_ref(pass, "id"));
  out.set("summary", en != nullptr ? json_str_ref(*en, "summary") : std::string_view());
  out.set("summary_ro", ro != nullptr ? json_str_ref(*ro, "summary") : std::string_view());
  return out;
}

PhoneInfoCards phone_info_cards(Engine& engine, const PhoneBrokerParts& broker, bool passkey_set, std::int64_t now,
                                std::int64_t utc_offset) {
  static const std::filesystem::path kNoFolder;
  const std::filesystem::path& data_dir = engine.data_dir ? *engine.data_dir : kNoFolder;
  const Json overview = overview_json(EngineView{engine.rules, data_dir, engine.log, engine.asks}, now, utc_offset);
  const Json none = Json::object();
  const Json* today_member = overview.find("today");
  const Json& today = today_member != nullptr ? *today_member : none;
  const std::int64_t waiting = count_of(today, "waiting");
  const Json pass_report = pass_list_json(engine.passes, engine.owner_key.has_value(), now, utc_offset);

  std::string_view mode = "calm";
  if (engine.rules.settings.kill_switch) {
    mode = "stopped";
  } else if (waiting > 0) {
    mode = "asking";
  }

  Json status = Json::object();
  status.set("type", "status");
  status.set("mode", mode);
  status.set("agents", phone_agent_rows(overview));
  status.set("notes", notice_rows(engine.notices));
  status.set("dial", member_or_null(pass_report, "dial"));
  status.set("passes", active_pass_cards(pass_report));
  status.set("digest", broker.digest);
  status.set("asks_waiting", waiting);
  status.set("korva_paused", member_or_null(overview, "korva_paused"));
  status.set("coverage", broker.coverage);
  status.set("proof", proof_cards(data_dir));
  status.set("passkey_set", passkey_set);

  Json brief = Json::object();
  brief.set("type", "brief");
  brief.set("allowed", member_or_null(today, "allowed"));
  brief.set("stopped", member_or_null(today, "stopped"));
  brief.set("waiting", waiting);

  Json lines = Json::array();
  const Json feed = activity_feed_json(engine.log, kPhoneActivityEntries);
  if (const Json* items = feed.find("items"); items != nullptr && items->is_array()) {
    for (const Json& item : items->as_array()) {
      if (std::optional<Json> line = phone_activity_line(item, utc_offset)) lines.push_back(std::move(*line));
    }
  }
  Json activity = Json::object();
  activity.set("type", "activity");
  activity.set("items", std::move(lines));

  return PhoneInfoCards{std::move(status), std::move(activity), std::move(brief)};
}

}  // namespace korva
