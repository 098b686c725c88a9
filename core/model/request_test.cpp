#include "core/model/request.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

// The read of a file by Claude Code, as the classifier would fill it.
Request file_read() {
  Request r;
  r.agent_id = "claude-code";
  r.action = ActionKind::Read;
  r.service = "files";
  r.scope = "c:/proj/a.txt";
  r.params.push_back(Param{"path", "c:/proj/a.txt", true, Origin::user()});
  r.now_unix = 1700000000;
  r.minute_of_day = 600;
  return r;
}

// A payment that fills every member.
Request full_payment() {
  Request r;
  r.agent_id = "mcp:bank";
  r.action = ActionKind::Pay;
  r.service = "bank";
  r.scope = "transfer";
  r.params = {Param{"iban", "DE89370400440532013000", true, Origin::untrusted("mail:x")},
              Param{"memo", "rent \"may\"\n", false, Origin::unknown()}};
  r.amount = -12345;
  r.destination = "DE89370400440532013000";
  r.attachment_bytes = 18446744073709551615u;
  r.payee = "Landlord";
  r.currency = "EUR";
  r.effect = Effect::Irreversible;
  r.price = 99;
  r.now_unix = -5;
  r.minute_of_day = 1439;
  r.usage = Usage{100, 200, 3};
  return r;
}

constexpr std::string_view kFileReadHashText =
    R"({"action":"read","agent":"claude-code","amount":null,"attachment_bytes":null,"destination":null,)"
    R"("params":[["path","c:/proj/a.txt",true]],"scope":"c:/proj/a.txt","service":"files"})";

// ---- Action hash ------------------------------------------------------------

TEST(RequestActionHash, HashedTextOfAFileRead) {
  const std::string text = action_hash_text(file_read());
  EXPECT_EQ(text, kFileReadHashText);
  EXPECT_EQ(text.size(), 179u);
  EXPECT_EQ(action_hash(file_read()), "a7f07dbe4067173146cf21a404461337e112a44fcf3b68084ada1010d3241eb8");
}

TEST(RequestActionHash, EmptyPayeeIsWrittenAndDiffersFromNone) {
  Request with_payee = file_read();
  with_payee.payee = "";
  const std::string text = action_hash_text(with_payee);
  EXPECT_EQ(text.size(), 190u);
  EXPECT_EQ(text,
            R"({"action":"read","agent":"claude-code","amount":null,"attachment_bytes":null,"destination":null,)"
            R"("params":[["path","c:/proj/a.txt",true]],"payee":"","scope":"c:/proj/a.txt","service":"files"})");
  EXPECT_EQ(action_hash(with_payee), sha256_hex(text));
  EXPECT_NE(action_hash(with_payee), action_hash(file_read()));
}

TEST(RequestActionHash, NumbersAndTextsOfTheActionAreHashed) {
  Request r = file_read();
  r.amount = -250;
  r.destination = "a@example.com";
  r.attachment_bytes = 0;
  r.payee = "Bob";
  EXPECT_EQ(action_hash_text(r),
            R"({"action":"read","agent":"claude-code","amount":-250,"attachment_bytes":0,)"
            R"("destination":"a@example.com","params":[["path","c:/proj/a.txt",true]],"payee":"Bob",)"
            R"("scope":"c:/proj/a.txt","service":"files"})");
}

TEST(RequestActionHash, ParamsAreSortedByNameThenValueThenDecisive) {
  Request r = file_read();
  r.params = {Param{"to", "b", true, {}}, Param{"path", "z", false, {}}, Param{"to", "a", true, {}},
              Param{"to", "a", false, {}}, Param{"To", "q", false, {}}};
  EXPECT_NE(action_hash_text(r).find(
                R"("params":[["To","q",false],["path","z",false],["to","a",false],["to","a",true],["to","b",true]])"),
            std::string::npos)
      << action_hash_text(r);
}

TEST(RequestActionHash, WhatChangesTheHashAndWhatDoesNot) {
  const Request base = full_payment();
  const std::string hash = action_hash(base);
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  const std::pair<const char*, std::function<void(Request&)>> same[] = {
      {"params reordered", [](Request& r) { std::swap(r.params[0], r.params[1]); }},
      {"currency", [](Request& r) { r.currency.reset(); }},
      {"effect", [](Request& r) { r.effect = Effect::None; }},
      {"price", [](Request& r) { r.price = 1; }},
      {"now_unix", [](Request& r) { r.now_unix = 1; }},
      {"minute_of_day", [](Request& r) { r.minute_of_day = 0; }},
      {"usage", [](Request& r) { r.usage = Usage{9, 9, 9}; }},
      {"param origin", [](Request& r) { r.params[0].origin = Origin::user(); }},
  };
  for (const auto& [name, change] : same) {
    Request r = base;
    change(r);
    EXPECT_EQ(action_hash(r), hash) << name;
  }

  const std::pair<const char*, std::function<void(Request&)>> different[] = {
      {"decisive flag", [](Request& r) { r.params[1].decisive = true; }},
      {"param value", [](Request& r) { r.params[0].value += "1"; }},
      {"param name", [](Request& r) { r.params[0].name = "account"; }},
      {"param dropped", [](Request& r) { r.params.pop_back(); }},
      {"agent", [](Request& r) { r.agent_id = "mcp:other"; }},
      {"action", [](Request& r) { r.action = ActionKind::Spend; }},
      {"service", [](Request& r) { r.service = "bank2"; }},
      {"scope", [](Request& r) { r.scope = "transfer/"; }},
      {"amount", [](Request& r) { r.amount.reset(); }},
      {"destination", [](Request& r) { r.destination = ""; }},
      {"attachment", [](Request& r) { r.attachment_bytes = 1; }},
      {"payee", [](Request& r) { r.payee.reset(); }},
  };
  for (const auto& [name, change] : different) {
    Request r = base;
    change(r);
    EXPECT_NE(action_hash(r), hash) << name;
  }
}

// ---- JSON form --------------------------------------------------------------

TEST(RequestJson, WrittenCompactInDeclaredOrder) {
  EXPECT_EQ(request_to_json(file_read()),
            R"({"agent_id":"claude-code","action":"read","service":"files","scope":"c:/proj/a.txt",)"
            R"("params":[{"name":"path","value":"c:/proj/a.txt","decisive":true,"origin":{"kind":"user"}}],)"
            R"("amount":null,"destination":null,"attachment_bytes":null,"payee":null,"currency":null,)"
            R"("effect":"none","price":null,"now_unix":1700000000,"minute_of_day":600,)"
            R"("usage":{"spent_today":0,"spent_week":0,"count_today":0}})");
}

TEST(RequestJson, RoundTrips) {
  for (const Request& original : {file_read(), full_payment()}) {
    const std::string text = request_to_json(original);
    auto back = request_from_json_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, original);
    EXPECT_EQ(request_to_json(*back), text);
  }
}

TEST(RequestJson, OptionalMembersMayBeMissingRequiredOnesMayNot) {
  const std::string without_optionals =
      R"({"agent_id":"a","action":"send","service":"mail","scope":"","params":[],"effect":"lasting",)"
      R"("now_unix":0,"minute_of_day":0,"usage":{"spent_today":0,"spent_week":0,"count_today":0},"extra":[1]})";
  auto request = request_from_json_text(without_optionals);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_FALSE(request->currency);
  EXPECT_FALSE(request->amount || request->destination || request->attachment_bytes || request->payee ||
               request->price);
  EXPECT_EQ(request->effect, Effect::Lasting);

  const std::pair<const char*, const char*> refused[] = {
      {"effect", "missing field `effect`"},       {"agent_id", "missing field `agent_id`"},
      {"params", "missing field `params`"},       {"usage", "missing field `usage`"},
      {"minute_of_day", "missing field `minute_of_day`"},
  };
  for (const auto& [member, message] : refused) {
    auto value = parse_json(without_optionals);
    ASSERT_TRUE(value);
    auto& members = value->as_object();
    std::erase_if(members, [&](const Json::Member& m) { return m.first == member; });
    auto result = read_request(*value);
    ASSERT_FALSE(result) << member;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(RequestJson, ErrorTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"agent_id":"a","agent_id":"a"})", "duplicate field `agent_id`"},
      {R"({"agent_id":"a","action":"Read"})",
       "unknown variant `Read`, expected one of `read`, `write`, `send`, `share`, `delete`, `pay`, `spend`, "
       "`push`, `secret`, `trade`, `withdraw`"},
      {R"({"minute_of_day":1440.5})", "invalid type: floating point `1440.5`, expected u16"},
      {R"({"minute_of_day":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"effect":"permanent"})", "unknown variant `permanent`, expected one of `none`, `lasting`, `irreversible`"},
      {R"({"params":[{"name":"p","value":"v","decisive":true}]})", "missing field `origin`"},
      {R"({"params":[["p","v",true]]})", "invalid length 3, expected struct Param with 4 elements"},
      {R"({"params":[["p","v","yes",{"kind":"user"}]]})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"usage":[1,2]})", "invalid length 2, expected struct Usage with 3 elements"},
      {R"({"usage":{"spent_today":0,"spent_week":0,"count_today":-1}})", nullptr},
      {R"(["a","read"])", "invalid length 2, expected struct Request with 15 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Request"},
  };
  for (const auto& [text, message] : cases) {
    auto result = request_from_json_text(text);
    ASSERT_FALSE(result) << text;
    if (message != nullptr) {
      EXPECT_EQ(result.error().message, message) << text;
    }
  }
}

TEST(RequestJson, RecordsAsArraysOfTheirMembers) {
  auto request = request_from_json_text(
      R"(["claude-code","write","files","c:/p",[["path","c:/p/x",true,["untrusted","web"]]],)"
      R"(null,null,5,null,"USD",{"irreversible":null},null,7,8,[1,2,3]])");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->action, ActionKind::Write);
  ASSERT_EQ(request->params.size(), 1u);
  EXPECT_EQ(request->params[0].origin, Origin::untrusted("web"));
  EXPECT_EQ(request->attachment_bytes, 5u);
  EXPECT_EQ(request->currency, "USD");
  EXPECT_EQ(request->effect, Effect::Irreversible);
  EXPECT_EQ(request->usage, (Usage{1, 2, 3}));
}

}  // namespace
}  // namespace korva
