/*
 * Checks the two text forms of a request: the canonical text behind the action hash, and the JSON
 * form that is written and read back. Two builders supply the inputs, a sparse file read and a
 * payment with every member filled, and the tests change copies of them. The hash tests pin exact
 * texts and one digest, then compare the directly written text with a second construction through
 * a Json value over many combinations. The JSON tests cover member order, round trips, missing
 * members, error messages and the array form.
 */
#include "core/model/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"

namespace korva {
namespace {

// The read of a file by Claude Code, as the classifier would fill it.
Request file_read() {
  // The optional members stay unset, so this request shows how absence is written: null in the
  // JSON form, and in the hashed text null or, for the payee, no key at all.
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
  // The memo's quotes and line break force the writers to escape. One origin carries a source and
  // the other does not, so a round trip covers both shapes.
  r.params = {Param{"iban", "DE89370400440532013000", true, Origin::untrusted("mail:x")},
              Param{"memo", "rent \"may\"\n", false, Origin::unknown()}};
  r.amount = -12345;
  r.destination = "DE89370400440532013000";
  // The largest unsigned 64-bit number. It does not fit a signed one, so a detour through int64 on
  // the way out or back would show up as a changed value.
  r.attachment_bytes = 18446744073709551615u;
  r.payee = "Landlord";
  r.currency = "EUR";
  r.effect = Effect::Irreversible;
  r.price = 99;
  r.now_unix = -5;
  // The last minute of a day: 24 * 60 - 1.
  r.minute_of_day = 1439;
  r.usage = Usage{100, 200, 3};
  return r;
}

// The keys stand in byte order, not in the declared order of Request, and there is no payee key
// because the file read has none.
constexpr std::string_view kFileReadHashText =
    R"({"action":"read","agent":"claude-code","amount":null,"attachment_bytes":null,"destination":null,)"
    R"("params":[["path","c:/proj/a.txt",true]],"scope":"c:/proj/a.txt","service":"files"})";

// ---- Action hash ------------------------------------------------------------

TEST(RequestActionHash, HashedTextOfAFileRead) {
  const std::string text = action_hash_text(file_read());
  EXPECT_EQ(text, kFileReadHashText);
  EXPECT_EQ(text.size(), 179u);
  // A fixed digest also catches a change that alters the text and the expectation together, which
  // a comparison with sha256_hex of the current text would let pass.
  EXPECT_EQ(action_hash(file_read()), "a7f07dbe4067173146cf21a404461337e112a44fcf3b68084ada1010d3241eb8");
}

TEST(RequestActionHash, EmptyPayeeIsWrittenAndDiffersFromNone) {
  Request with_payee = file_read();
  with_payee.payee = "";
  const std::string text = action_hash_text(with_payee);
  // 179 bytes of the text without a payee plus the 11 of "payee":"", including its comma.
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
  // Zero is a stated size and must appear as 0; null is kept for an absent one.
  r.attachment_bytes = 0;
  r.payee = "Bob";
  EXPECT_EQ(action_hash_text(r),
            R"({"action":"read","agent":"claude-code","amount":-250,"attachment_bytes":0,)"
            R"("destination":"a@example.com","params":[["path","c:/proj/a.txt",true]],"payee":"Bob",)"
            R"("scope":"c:/proj/a.txt","service":"files"})");
}

TEST(RequestActionHash, ParamsAreSortedByNameThenValueThenDecisive) {
  Request r = file_read();
  // Given out of order, with two params that differ only in the decisive flag. Upper case sorts
  // before lower case in byte order, so "To" comes ahead of "path" and "to".
  r.params = {Param{"to", "b", true, {}}, Param{"path", "z", false, {}}, Param{"to", "a", true, {}},
              Param{"to", "a", false, {}}, Param{"To", "q", false, {}}};
  EXPECT_NE(action_hash_text(r).find(
                R"("params":[["To","q",false],["path","z",false],["to","a",false],["to","a",true],["to","b",true]])"),
            std::string::npos)
      << action_hash_text(r);
}

TEST(RequestActionHash, WhatChangesTheHashAndWhatDoesNot) {
  // The full payment is the base because resetting a member only proves something if it was set
  // before.
  const Request base = full_payment();
  const std::string hash = action_hash(base);
  ASSERT_EQ(hash.size(), 64u);
  EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Changes that must leave the hash alone. The swap is undone by the sorting; the others touch
  // members that are not part of the hashed text.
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
    // A fresh copy for each row, so that one change cannot carry over into the next and hide or
    // cause a difference.
    Request r = base;
    change(r);
    EXPECT_EQ(action_hash(r), hash) << name;
  }

  // Each row alters one hashed member. The scope row shows that texts are compared as they stand:
  // "transfer" and "transfer/" are different actions. Resetting the amount turns -12345 into null,
  // while resetting the payee removes its key.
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

// The hashed text as it was first made: the members built as a Json value,
// then written by canonical_json. The text written straight must match it
// byte for byte, or every stored hash and one-time yes would stop matching.
std::string hash_text_through_json(const Request& request) {
  std::vector<const Param*> sorted;
  for (const auto& param : request.params) sorted.push_back(&param);
  // The same ordering as in action_hash_record, written out a second time. If one of them changes,
  // the other has to follow or the comparison below fails.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Param* a, const Param* b) {
    if (a->name != b->name) return a->name < b->name;
    if (a->value != b->value) return a->value < b->value;
    return !a->decisive && b->decisive;
  });
  Json::Array params;
  for (const Param* param : sorted) params.push_back(Json(Json::Array{param->name, param->value, param->decisive}));
  const auto or_null = [](const auto& value) { return value ? Json(*value) : Json(); };
  Json hashed = Json::object();
  // These members are not set in key order: agent comes before action here, yet action comes first
  // in the expected text. The ordering is left to canonical_json, while the direct writer has to
  // get it right by hand.
  hashed.set("agent", request.agent_id);
  hashed.set("action", std::string(action_kind_name(request.action)));
  hashed.set("service", request.service);
  hashed.set("scope", request.scope);
  hashed.set("params", Json(std::move(params)));
  hashed.set("amount", or_null(request.amount));
  hashed.set("destination", or_null(request.destination));
  hashed.set("attachment_bytes", or_null(request.attachment_bytes));
  // The payee is the one optional member left out when absent; the three above it become null.
  if (request.payee) hashed.set("payee", *request.payee);
  return canonical_json(hashed);
}

// Compares the direct writer with the Json construction over two sweeps, one over texts and the
// presence of members, the other over numbers and param sets, and ends with a default-built
// request.
TEST(RequestActionHash, TextIsByteForByteTheCanonicalTextOfTheHashedValue) {
  // Texts that need every escape, are not valid UTF-8, or are empty.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "q\"b\\ /",
      std::string("\x01\x1f\b\f\n\r\t\x7f") + std::string(1, '\0'),
      "\xc3\xa4\xe2\x82\xac \xf0\x9f\x99\x82 \xe4\xb8\xad",
      "broken \xff \xc3 \xe2\x82 \xed\xa0\x80 \xf4\x90\x80\x80",
      std::string(300, 'x') + "\"",
  };
  // No params, a single one, and seven that mix repeated names, an empty name, a non-ASCII name
  // and a byte that is not valid UTF-8. Sorted by unsigned bytes, the empty name comes first and
  // the 0xff name last.
  const std::vector<std::vector<Param>> param_sets = {
      {},
      {Param{"path", "c:/proj/a.txt", true, Origin::user()}},
      {Param{"to", "b", true, {}}, Param{"", "", false, {}}, Param{"to", "a", true, {}}, Param{"to", "a", false, {}},
       Param{"To", "q", false, Origin::untrusted("web")}, Param{"\xc3\xa4", "\n", true, {}},
       Param{"\xff", "\"", false, {}}},
  };
  // The smallest value has no positive counterpart in 64 bits, so a number writer that simply
  // negates it would go wrong here.
  const std::vector<std::optional<std::int64_t>> amounts = {std::nullopt, 0, -1,
                                                             std::numeric_limits<std::int64_t>::min(),
                                                             std::numeric_limits<std::int64_t>::max()};
  const std::vector<std::optional<std::uint64_t>> sizes = {std::nullopt, 0,
                                                            std::numeric_limits<std::uint64_t>::max()};
  const ActionKind actions[] = {ActionKind::Read, ActionKind::Pay, ActionKind::Withdraw};

  // Checks the digest as well as the text, because action_hash builds the record by its own call
  // and does not go through action_hash_text.
  const auto check = [](const Request& r) {
    const std::string expected = hash_text_through_json(r);
    EXPECT_EQ(action_hash_text(r), expected);
    EXPECT_EQ(action_hash(r), sha256_hex(expected));
  };
  // Every optional member present or absent, with each text in each place.
  for (int present = 0; present < 16; ++present) {
    // The bits of present switch on amount (1), attachment size (2), destination (4) and payee
    // (8), so 5 means amount and destination. With 16 masks and 7 texts this makes 112 requests.
    for (std::size_t t = 0; t < texts.size(); ++t) {
      Request r = full_payment();
      r.agent_id = texts[t];
      // The offsets give each place a different text in the same request. For t = 5 the agent gets
      // texts[5], the service texts[6] and the scope wraps round to texts[0].
      r.service = texts[(t + 1) % texts.size()];
      r.scope = texts[(t + 2) % texts.size()];
      r.params = param_sets[(t + present) % param_sets.size()];
      r.action = actions[(t + present) % std::size(actions)];
      r.amount = (present & 1) ? amounts[t % amounts.size()] : std::nullopt;
      // amounts[0] is itself absent and is picked for t = 0 and t = 5. The replacement keeps bit 1
      // meaning that an amount is there.
      if ((present & 1) && !r.amount) r.amount = 42;
      // Starting at index 1 skips the absent entry, so the size alternates between 0 and the
      // largest value.
      r.attachment_bytes = (present & 2) ? std::optional<std::uint64_t>(sizes[1 + t % 2]) : std::nullopt;
      r.destination = (present & 4) ? std::optional<std::string>(texts[(t + 3) % texts.size()]) : std::nullopt;
      r.payee = (present & 8) ? std::optional<std::string>(texts[(t + 4) % texts.size()]) : std::nullopt;
      SCOPED_TRACE("members " + std::to_string(present) + ", text " + std::to_string(t));
      check(r);
    }
  }
  // Each number at the ends of its range, and each set of params alone.
  for (const auto& amount : amounts) {
    // Five amounts, three sizes and three param sets give 45 requests, built on the file read so
    // that destination and payee stay absent.
    for (const auto& size : sizes) {
      for (const auto& params : param_sets) {
        Request r = file_read();
        r.amount = amount;
        r.attachment_bytes = size;
        r.params = params;
        check(r);
      }
    }
  }
  // A default-built request: empty texts, no params and no optional members.
  check(Request{});
}

// ---- JSON form --------------------------------------------------------------

TEST(RequestJson, WrittenCompactInDeclaredOrder) {
  // Unlike the hashed text, this form follows the declared order and writes an absent payee as
  // null. A user origin has only its kind, with no source member.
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
    // Stops the test on a failed read, since the lines below dereference the result.
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, original);
    // Writing the value again must give the same text, so storing and loading a request repeatedly
    // does not make it drift.
    EXPECT_EQ(request_to_json(*back), text);
  }
}

TEST(RequestJson, OptionalMembersMayBeMissingRequiredOnesMayNot) {
  const std::string without_optionals =
      R"({"agent_id":"a","action":"send","service":"mail","scope":"","params":[],"effect":"lasting",)"
      R"("now_unix":0,"minute_of_day":0,"usage":{"spent_today":0,"spent_week":0,"count_today":0},"extra":[1]})";
  // The text lacks all six optional members and has one unknown member, "extra", which the reader
  // must skip rather than refuse.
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
    // Parsed anew for each row so that exactly one required member is missing and the message can
    // name only that one.
    auto value = parse_json(without_optionals);
    ASSERT_TRUE(value);
    auto& members = value->as_object();
    std::erase_if(members, [&](const Json::Member& m) { return m.first == member; });
    // Reads the edited value directly, without turning it back into text first.
    auto result = read_request(*value);
    ASSERT_FALSE(result) << member;
    EXPECT_EQ(result.error().message, message);
  }
}

TEST(RequestJson, ErrorTexts) {
  // Most objects here lack required members, yet the expected message names the bad value: it is
  // met while members are being read, before missing ones are reported. "Read" is refused because
  // wire names are case-sensitive, and 65536 is one more than a u16 can hold. A null message means
  // that only the refusal is checked, not its wording.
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
  // Fifteen entries in declared order, with null holding the place of each absent optional member:
  // the 5 is eighth and so becomes the attachment size. The origin and the effect use their
  // alternative forms, a [name, source] array and an object with a single null member.
  auto request = request_from_json_text(
      R"(["claude-code","write","files","c:/p",[["path","c:/p/x",true,["untrusted","web"]]],)"
      R"(null,null,5,null,"USD",{"irreversible":null},null,7,8,[1,2,3]])");
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->action, ActionKind::Write);
  // Must stop the test on failure, because the next line indexes the first param.
  ASSERT_EQ(request->params.size(), 1u);
  EXPECT_EQ(request->params[0].origin, Origin::untrusted("web"));
  EXPECT_EQ(request->attachment_bytes, 5u);
  EXPECT_EQ(request->currency, "USD");
  EXPECT_EQ(request->effect, Effect::Irreversible);
  // The extra parentheses keep the macro from taking the commas inside the braces as argument
  // separators.
  EXPECT_EQ(request->usage, (Usage{1, 2, 3}));
}

}  // namespace
}  // namespace korva
