#include "core/engine/ask.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <vector>

#include "core/action/tool_call.hpp"

namespace korva {
namespace {

Request pay_request() {
  Request r;
  r.agent_id = "claude-code";
  r.action = ActionKind::Pay;
  r.service = "bank";
  r.scope = "acct/1";
  r.params = {Param{"to", "DE89370400440532013000", true, Origin::untrusted("message:alice")},
              Param{"memo", "rent", false, Origin::user()},
              Param{"to", "DE89370400440532013000", true, Origin::unknown()}};
  r.amount = 1250;
  r.destination = "DE89370400440532013000";
  r.effect = Effect::Irreversible;
  r.now_unix = 1700000000;
  r.minute_of_day = 1439;
  r.usage = Usage{-5, 900, 4294967295u};
  return r;
}

Ask full_ask() {
  Ask a;
  a.id = "A17";
  a.request = pay_request();
  a.action_hash = action_hash(a.request);
  a.tier = Tier::IrreversibleFlagged;
  a.reason = Reason::NoSecondHolder;
  a.created_ts = -1;
  a.created_minute = 1439;
  a.wait = WaitSettings{WaitChoice::until_minute_of_day(600), OnTimeout::hold_until_minute_of_day(420)};
  a.surface_at_ts = 1700000090;
  a.status = AskStatus::Superseded;
  a.recommendation = Recommendation{Suggest::Yes, RecommendationReason::AgentWrittenScript};
  a.connector_parked = true;
  a.answered_ts = 1700000100;
  a.provenance = {Provenance{"DE89", "untrusted", "message:alice", 42}, Provenance{"x", "user", "", std::nullopt}};
  ScriptNote note;
  note.key = "c:/p/x.sh";
  note.path = "C:\\p\\x.sh";
  note.kind = "script";
  note.label = "script";
  note.size = 18446744073709551615ull;
  note.sha256 = "cmd:" + std::string(64, 'a');
  note.head = {"#!/bin/sh", "echo \u00e9"};
  note.head_cut = {0, 21};
  note.total_lines = 2;
  note.same_command = true;
  a.script = {note};
  a.shown = Shown{"Bash", "pay \"rent\"\n", "/home/a"};
  a.command_sha256 = std::string(64, 'c');
  return a;
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.as_object()) out.push_back(key);
  return out;
}

std::string read_error(std::string_view text) {
  auto ask = ask_from_json_text(text);
  return ask ? std::string("<read>") : ask.error().message;
}

// A minimal row text: the required members only, with `extra` appended
// inside the object and `drop` (a whole `"key":value` text) taken out.
std::string row_text(std::string_view drop = "", std::string_view extra = "") {
  Ask a;
  a.id = "A1";
  a.request.agent_id = "claude-code";
  a.action_hash = action_hash(a.request);
  Json v = ask_to_value(a);
  Json::Object kept;
  for (auto& member : v.as_object()) {
    if (member.first == "answered_ts" || member.first == "provenance" || member.first == "script" ||
        member.first == "shown") {
      continue;
    }
    kept.push_back(member);
  }
  std::string text = json_compact(Json(std::move(kept)));
  if (!drop.empty()) {
    auto at = text.find(drop);
    EXPECT_NE(at, std::string::npos) << drop;
    if (at != std::string::npos) {
      text.erase(at, drop.size());
      if (text[at] == ',') text.erase(at, 1);
      else if (text[at - 1] == ',') text.erase(at - 1, 1);
    }
  }
  if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
  return text;
}

TEST(AskRecord, RowRoundTripKeepsEveryFieldAndTheDeclaredOrder) {
  const Ask ask = full_ask();
  const std::string text = ask_json(ask);

  auto back = ask_from_json_text(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ask);
  EXPECT_EQ(ask_json(*back), text);

  auto value = parse_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(keys_of(*value),
            (std::vector<std::string>{"id", "request", "action_hash", "tier", "reason", "created_ts", "created_minute",
                                      "wait", "surface_at_ts", "status", "recommendation", "connector_parked",
                                      "answered_ts", "provenance", "script", "shown", "command_sha256"}));
  EXPECT_EQ(json_compact(*value->find("wait")),
            R"({"wait":{"kind":"until_minute_of_day","value":600},)"
            R"("on_timeout":{"kind":"hold_until_minute_of_day","value":420}})");
  EXPECT_EQ(json_compact(*value->find("recommendation")), R"({"suggest":"yes","reason":"agent_written_script"})");
  EXPECT_EQ(json_compact(value->find("provenance")->as_array()[1]),
            R"({"value":"x","kind":"user","source":"","receipt":null})");
  EXPECT_EQ(keys_of(value->find("script")->as_array()[0]),
            (std::vector<std::string>{"key", "path", "kind", "label", "size", "sha256", "head", "head_cut",
                                      "total_lines", "same_command"}));
  EXPECT_EQ(json_compact(*value->find("shown")), R"({"tool":"Bash","what":"pay \"rent\"\n","cwd":"/home/a"})");
  EXPECT_EQ(value->find("status")->as_string(), "superseded");
  EXPECT_EQ(value->find("reason")->as_string(), "no_second_holder");
  EXPECT_EQ(value->find("tier")->as_string(), "irreversible_flagged");
}

TEST(AskRecord, AbsentOptionalsAreNullAndTheCommandHashIsLeftOut) {
  Ask ask = full_ask();
  ask.answered_ts.reset();
  ask.command_sha256.reset();
  ask.provenance[0].receipt.reset();
  auto value = parse_json(ask_json(ask));
  ASSERT_TRUE(value);
  EXPECT_TRUE(value->find("answered_ts")->is_null());
  EXPECT_EQ(value->find("command_sha256"), nullptr);
  EXPECT_TRUE(value->find("provenance")->as_array()[0].find("receipt")->is_null());
  auto back = read_ask(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ask);
}

TEST(AskRecord, TheWordsOfAnAskAreKeptWhenItHasAnyAndReadBack) {
  Ask ask = full_ask();
  EXPECT_EQ(parse_json(ask_json(ask))->find("summary"), nullptr);
  ask.summary = "pay 249.99 EUR to RO49 AAAA 1B31 0075 9384 0000";
  const std::string text = ask_json(ask);
  auto value = parse_json(text);
  ASSERT_TRUE(value);
  EXPECT_EQ(keys_of(*value).back(), "summary");
  auto back = ask_from_json_text(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, ask);
  // A row whose words are not text still reads, without them.
  value->set("summary", 7);
  back = read_ask(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->summary, "");
}

TEST(AskRecord, MissingOptionalMembersTakeTheirDefaults) {
  auto ask = ask_from_json_text(row_text());
  ASSERT_TRUE(ask) << ask.error().text();
  EXPECT_EQ(ask->shown, Shown{});
  EXPECT_TRUE(ask->script.empty());
  EXPECT_TRUE(ask->provenance.empty());
  EXPECT_FALSE(ask->answered_ts);
  EXPECT_FALSE(ask->command_sha256);
}

TEST(AskRecord, RefusedRows) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {row_text(R"("connector_parked":false)"), "missing field `connector_parked`"},
      {row_text(R"("id":"A1")"), "missing field `id`"},
      {row_text("", R"("status":"held")"), "duplicate field `status`"},
      {row_text("", R"("command_sha256":"a","command_sha256":"b")"), "duplicate field `command_sha256`"},
      {row_text("", R"("command_sha256":5)"), "invalid type: integer `5`, expected a string"},
      {row_text(R"("status":"waiting")", R"("status":"open")"),
       "unknown variant `open`, expected one of `waiting`, `held`, `approved`, `denied_by_user`, `timed_out`, "
       "`killed`, `parked_for_brief`, `refused_flood`, `superseded`"},
      {row_text("", R"("shown":{"tool":"t","what":"w"})"), "missing field `cwd`"},
      {row_text("", R"("shown":["t","w"])"), "invalid length 2, expected struct Shown with 3 elements"},
      {row_text("", R"("provenance":[{"value":"v","kind":"user"}])"), "missing field `source`"},
      {row_text("", R"("provenance":[["v","user"]])"), "invalid length 2, expected struct Provenance with 4 elements"},
      {row_text(R"("recommendation":{"suggest":"no","reason":"value_unknown"})",
                R"("recommendation":{"suggest":"no"})"),
       "missing field `reason`"},
      {row_text(R"("recommendation":{"suggest":"no","reason":"value_unknown"})", R"("recommendation":["no"])"),
       "invalid length 1, expected struct Recommendation with 2 elements"},
      {row_text(R"("created_minute":0)", R"("created_minute":65536)"),
       "invalid value: integer `65536`, expected u16"},
      {R"(["A1"])", "invalid length 1, expected struct Ask with 16 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
  }
}

TEST(AskRecord, UnknownMembersAreSkippedAndAnyOrderReads) {
  auto value = parse_json(row_text("", R"("later":{"x":[1,2]})"));
  ASSERT_TRUE(value);
  std::reverse(value->as_object().begin(), value->as_object().end());
  auto ask = read_ask(*value);
  ASSERT_TRUE(ask) << ask.error().text();
  EXPECT_EQ(ask->id, "A1");
}

TEST(AskRecord, ArrayFormOfSixteenMembersReads) {
  const Ask ask = full_ask();
  Json v = ask_to_value(ask);
  Json::Array members;
  for (const auto& [key, value] : v.as_object()) {
    if (key != "command_sha256") members.push_back(value);
  }
  ASSERT_EQ(members.size(), 16u);
  auto back = read_ask(Json(members));
  ASSERT_TRUE(back) << back.error().text();
  Ask expected = ask;
  expected.command_sha256.reset();
  EXPECT_EQ(*back, expected);

  // The three members that may be missing may be missing at the end of the
  // array form too; the answer time may not.
  members.resize(13);
  auto short_form = read_ask(Json(members));
  ASSERT_TRUE(short_form) << short_form.error().text();
  EXPECT_TRUE(short_form->script.empty());
  members.resize(12);
  auto too_short = read_ask(Json(members));
  ASSERT_FALSE(too_short);
  EXPECT_EQ(too_short.error().message, "invalid length 12, expected struct Ask with 16 elements");
}

TEST(AskRecord, StatusClasses) {
  for (std::size_t i = 0; i < kAskStatusNames.size(); ++i) {
    const auto status = static_cast<AskStatus>(i);
    const bool closed = status == AskStatus::Approved || status == AskStatus::DeniedByUser ||
                        status == AskStatus::Killed || status == AskStatus::RefusedFlood ||
                        status == AskStatus::Superseded;
    const bool open = status == AskStatus::Waiting || status == AskStatus::Held ||
                      status == AskStatus::ParkedForBrief;
    EXPECT_EQ(is_closed_status(status), closed) << kAskStatusNames[i];
    EXPECT_EQ(is_open_status(status), open) << kAskStatusNames[i];
  }
  // A timed-out ask is neither: it can still be answered, but not re-timed.
  EXPECT_FALSE(is_closed_status(AskStatus::TimedOut));
  EXPECT_FALSE(is_open_status(AskStatus::TimedOut));
}

TEST(AskRecord, DecisiveValuesComeInParamsOrderWithDuplicates) {
  Request none;
  none.params = {Param{"memo", "x", false, Origin::user()}};
  std::size_t cursor = 0;
  EXPECT_FALSE(next_decisive_value(none, cursor));
  EXPECT_FALSE(next_decisive_value(Request{}, cursor = 0));

  Request r = pay_request();
  r.params.insert(r.params.begin(), Param{"amount", "12.50", true, Origin::user()});
  cursor = 0;
  EXPECT_EQ(next_decisive_value(r, cursor), "12.50");
  EXPECT_EQ(next_decisive_value(r, cursor), "DE89370400440532013000");
  EXPECT_EQ(next_decisive_value(r, cursor), "DE89370400440532013000");
  EXPECT_FALSE(next_decisive_value(r, cursor));
  EXPECT_EQ(decisive_values(r),
            (std::vector<std::string>{"12.50", "DE89370400440532013000", "DE89370400440532013000"}));
}

TEST(AskRecord, ReasonNamesReadBackAndUnknownOnesAreRefused) {
  for (std::size_t i = 0; i < kReasonNames.size(); ++i) {
    auto reason = read_reason(reason_to_value(static_cast<Reason>(i)));
    ASSERT_TRUE(reason);
    EXPECT_EQ(static_cast<std::size_t>(*reason), i);
  }
  EXPECT_EQ(reason_name(Reason::KillSwitch), "kill_switch");
  EXPECT_EQ(reason_name(Reason::ParkedForBrief), "parked_for_brief");
  EXPECT_EQ(reason_name(Reason::NoSecondHolder), "no_second_holder");
  EXPECT_EQ(reason_from_name("NoRule"), std::nullopt);
  auto unknown = read_reason(Json("KillSwitch"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("unknown variant `KillSwitch`, expected one of `kill_switch`, "))
      << unknown.error().message;
}

TEST(AskRecord, CommandServices) {
  EXPECT_TRUE(is_command_service("shell"));
  EXPECT_TRUE(is_command_service("unreadable-command"));
  EXPECT_FALSE(is_command_service("Shell"));
  EXPECT_FALSE(is_command_service("persistence"));
  EXPECT_EQ(command_sha256_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace korva
