#include "korvad/routes/hooks.hpp"

#include <gtest/gtest.h>

#include "core/engine/engine.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

const PassHint kUnknown{"unknown", "unknown", ActionKind::Delete, std::nullopt, false};

std::optional<PassHint> hint_of(std::string_view agent, std::string_view body) {
  return hook_pass_hint(agent, parse_json(body).value());
}

TEST(HookPassHintTest, OnlyConnectorAgentsGetAHint) {
  const std::string_view body = R"({"pass":{"service":"docs","op":"edit","action":"write"}})";
  EXPECT_FALSE(hint_of("claude-code", body));
  EXPECT_FALSE(hint_of("mcp:broker", body));
  EXPECT_FALSE(hint_of("mcp:connect", body));
  EXPECT_EQ(hint_of("mcp:connect-docs", body),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
}

TEST(HookPassHintTest, AMissingOrUnreadableDescriptionIsAnUnknownDelete) {
  for (const std::string_view body : {
           R"({})",
           R"({"pass":null})",
           R"({"pass":"docs"})",
           R"({"pass":{"service":"docs","action":"write"}})",
           R"({"pass":{"op":"edit","action":"write"}})",
           R"({"pass":{"service":"docs","op":"edit"}})",
           R"({"pass":{"service":"docs","op":"edit","action":"scribble"}})",
           R"({"pass":{"service":7,"op":"edit","action":"write"}})",
           R"({"pass":{"service":"docs","op":null,"action":"write"}})",
       }) {
    EXPECT_EQ(hint_of("mcp:connect-docs", body), kUnknown) << body;
  }
}

TEST(HookPassHintTest, TheDocumentIsKeptUpTo128BytesAndOwnOnlyWhenTrue) {
  const auto with_doc = [](std::string_view doc_member, std::string_view own_member) {
    return std::string(R"({"pass":{"service":"docs","op":"edit","action":"write")") +
           std::string(doc_member) + std::string(own_member) + "}}";
  };
  const std::string doc128(128, 'd');
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":")" + doc128 + "\"", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, doc128, true}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":")" + doc128 + "d\"", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":"d1")", R"(,"own":"true")")),
            (PassHint{"docs", "edit", ActionKind::Write, "d1", false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":"d1")", "")),
            (PassHint{"docs", "edit", ActionKind::Write, "d1", false}));
  EXPECT_EQ(hint_of("mcp:connect-x", with_doc(R"(,"doc":5)", R"(,"own":true)")),
            (PassHint{"docs", "edit", ActionKind::Write, std::nullopt, false}));
}

}  // namespace
}  // namespace korva
