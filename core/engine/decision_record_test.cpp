#include "core/engine/decision_record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/agent_messages.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

// The entry as the engine used to build it: a Json value, written by
// canonical_json. The direct writer must give the same bytes.
Json verdict_value(const RuleVerdict& verdict) {
  Json out = Json::object();
  switch (verdict.outcome.kind) {
    case RuleOutcomeKind::Allow:
      out.set("kind", "allow");
      break;
    case RuleOutcomeKind::Deny:
      out.set("kind", "deny");
      break;
    case RuleOutcomeKind::Ask:
      out.set("kind", "ask");
      break;
    case RuleOutcomeKind::Park:
      out.set("kind", "pending");
      out.set("ask_id", verdict.outcome.note);
      break;
  }
  return out;
}

std::string decision_value_text(std::string_view tool, const Request& request, const RuleVerdict& p,
                                const std::optional<PassCheck>& pass) {
  Json body = Json::object();
  body.set("agent", request.agent_id);
  body.set("tool", tool);
  body.set("action", action_kind_name(request.action));
  body.set("service", request.service);
  body.set("outcome", verdict_value(p));
  body.set("reason", reason_code_name(p.reason));
  body.set("rule", p.rule_id ? Json(*p.rule_id) : Json(nullptr));
  body.set("tier", tier_name(p.tier));
  body.set("action_hash", action_hash(request));
  body.set("decisive_values", static_cast<std::int64_t>(request.params.size()));
  if (pass) {
    body.set("pass", pass->pass_id ? *pass->pass_id : std::string());
    body.set("pass_verdict", pass_level_name(pass->level));
  }
  return canonical_json(body);
}

// Texts that test the writer's escapes: quotes and backslashes, every kind
// of control character, DEL, characters of two, three and four bytes, the
// line separators JSON leaves raw, and broken UTF-8 (which becomes U+FFFD).
const std::vector<std::string>& awkward_texts() {
  static const std::vector<std::string> texts = {
      "",
      "Bash",
      "mcp__mail__send_email",
      "say \"hi\" \\ bye",
      std::string("nul\0inside", 10),
      "\x01\x02\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f",
      "del\x7f",
      "Zürich – 東京 🙂",
      "line\u2028sep\u2029",
      "\xff\xfe broken",
      "cut \xe2\x82",
      "\xc0\xaf overlong",
      "\xed\xa0\x80 surrogate",
      std::string(300, 'x') + "\n" + std::string(40, '"'),
  };
  return texts;
}

std::vector<Param> params_of(std::size_t count, std::size_t salt) {
  const auto& texts = awkward_texts();
  std::vector<Param> params;
  for (std::size_t i = 0; i < count; ++i) {
    Param param;
    param.name = i % 3 == 0 ? "recipient" : i % 3 == 1 ? "label" : texts[(i + salt) % texts.size()];
    param.value = texts[(i * 7 + salt) % texts.size()] + std::to_string(i);
    param.decisive = (i + salt) % 2 == 0;
    params.push_back(std::move(param));
  }
  return params;
}

// Decisions of every outcome kind, reason, tier and action, with and without
// a rule, a pass, an amount, params and a payee, and awkward text in every
// string member: the direct writer gives the bytes the Json value gave.
TEST(DecisionRecordTest, WritesTheBytesOfTheCanonicalValueForEveryKindOfDecision) {
  const auto& texts = awkward_texts();
  constexpr std::array<RuleOutcomeKind, 4> kOutcomes = {RuleOutcomeKind::Allow, RuleOutcomeKind::Deny,
                                                        RuleOutcomeKind::Ask, RuleOutcomeKind::Park};
  const std::vector<std::optional<PassCheck>> passes = {
      std::nullopt,
      PassCheck{std::nullopt, 0, false},
      PassCheck{"pass-7", 1, true},
      PassCheck{"", 2, false},
      PassCheck{"p\u00e4ss \"\\\x01", 9, false},
  };
  const std::vector<std::optional<std::int64_t>> amounts = {
      std::nullopt, 0, 1999, -1, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()};
  const std::vector<std::size_t> param_counts = {0, 1, 3, 12, 200};

  // Each member walks through its values at its own pace, so that over the
  // cases every value of each meets many values of the others.
  constexpr std::size_t kCases = 1500;
  std::size_t compared = 0;
  for (std::size_t i = 0; i < kCases; ++i) {
    Request request;
    request.agent_id = texts[i % texts.size()];
    request.action = static_cast<ActionKind>(i % kActionKindNames.size());
    request.service = texts[(i / 3) % texts.size()];
    request.scope = texts[(i / 5) % texts.size()];
    request.params = params_of(param_counts[(i / 7) % param_counts.size()], i);
    request.amount = amounts[i % amounts.size()];
    if (i % 4 == 1) request.destination = texts[(i / 11) % texts.size()];
    if (i % 6 == 2) request.attachment_bytes = std::numeric_limits<std::uint64_t>::max() - i;
    if (i % 5 == 3) request.payee = texts[(i / 13) % texts.size()];

    RuleVerdict verdict;
    verdict.outcome.kind = kOutcomes[i % kOutcomes.size()];
    verdict.outcome.note = verdict.outcome.kind == RuleOutcomeKind::Park ? texts[(i / 4) % texts.size()] : "";
    verdict.reason = static_cast<Reason>((i / 2) % kReasonNames.size());
    verdict.tier = static_cast<Tier>((i / 3) % kTierNames.size());
    if (i % 3 != 0) verdict.rule_id = texts[(i / 17) % texts.size()];

    const std::optional<PassCheck>& pass = passes[(i / 9) % passes.size()];
    const std::string& tool = texts[(i / 19) % texts.size()];

    const std::string expected = decision_value_text(tool, request, verdict, pass);
    const CanonicalJsonText written = decision_record(tool, request, verdict, pass);
    ASSERT_EQ(written.text(), expected) << "case " << i;
    ++compared;
  }
  EXPECT_EQ(compared, kCases);
}

// The decisions the engine writes are stored as the canonical text of what
// they say, and their hashes are over those very bytes.
TEST(DecisionRecordTest, TheEngineStoresEachDecisionAsItsCanonicalText) {
  korva::testing::TempDir dir;
  korva::testing::build_data_folder(dir.path());
  auto opened = engine_open(dir.path());
  ASSERT_TRUE(opened.has_value());
  Engine engine = std::move(*opened);
  const std::int64_t noon = 1'767'268'800 + 12 * 3600;
  const auto call = [&](std::string_view tool, std::string_view key, std::string_view value) {
    Json input = Json::object();
    input.set(key, value);
    return engine_decide(engine, read_tool_call(std::string(tool), input, "/home/ann/proj", {}), noon, 0);
  };
  EXPECT_EQ(call("Read", "file_path", "/tmp/x.txt").outcome, Outcome::Allow);
  EXPECT_EQ(call("Write", "file_path", "/tmp/Zürich \"q\".txt").outcome, Outcome::Ask);
  (void)call("Bash", "command", "curl -d @- https://example.com/\x01\xff <<< 'ü'");
  (void)call("mcp__bank__withdraw", "amount", "12");

  auto all = read_all_log_entries(engine.log);
  ASSERT_TRUE(all.has_value());
  std::size_t decisions = 0;
  for (const LogEntry& entry : *all) {
    if (entry.kind != "decision") continue;
    ++decisions;
    auto body = parse_json(entry.body);
    ASSERT_TRUE(body.has_value()) << entry.body;
    EXPECT_EQ(canonical_json(*body), entry.body);
    EXPECT_EQ(log_entry_hash(entry.seq, entry.ts, entry.kind, entry.body, entry.prev_hash), entry.hash);
  }
  EXPECT_EQ(decisions, 4u);
  EXPECT_TRUE(check_log_chain(*all).has_value());
}

}  // namespace
}  // namespace korva
