/*
 * Pins the preset rules and the ownership record they rely on. The main test is a table: each row
 * gives a preset, a method, a path and a body, and the loop at its end runs the row through
 * check_preset as connection "c1" and compares the whole verdict. The small helpers build expected
 * verdicts, turn body text into Json and put a verdict into words for failure messages. The last
 * test works on OwnedSet alone, and there the order of the steps matters, since later checks
 * depend on what earlier drops left behind.
 */
#include "core/broker/services/preset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/broker/services/owned_set.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

using R = PresetRefusal;
using K = ActionKind;

// Builds the expected value by hand and does not use docs_allowed, so a wrong service name in that
// function cannot hide by appearing on both sides of the comparison.
PresetVerdict allowed(std::string service, std::string op, K action, std::optional<std::string> doc = std::nullopt) {
  return PresetAllowed{std::move(doc), std::move(service), std::move(op), action};
}
PresetVerdict refused(R code) { return PresetBlocked{code}; }

// Gives a failing row a readable verdict, such as "allowed docs doc.read read doc=abc" in form.
// The std::get at the end cannot throw for a verdict that holds a value, because the variant has
// only two alternatives and the first was ruled out.
std::string describe(const PresetVerdict& verdict) {
  if (const auto* a = std::get_if<PresetAllowed>(&verdict)) {
    return "allowed " + a->service + " " + a->op + " " + std::string(action_kind_name(a->action)) + " doc=" +
           a->doc_id.value_or("(none)");
  }
  return "blocked " + std::string(preset_refusal_code(std::get<PresetBlocked>(verdict).code));
}

Json body_of(std::string_view text) {
  if (text.empty()) return Json();
  auto parsed = parse_json(text);
  // EXPECT is used because the ASSERT form needs a function that returns void. A body that does
  // not parse is therefore reported as a failure, and the null returned after it lets the
  // remaining rows run.
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : Json();
}

TEST(PresetTest, EachServiceHasOnePresetAndNothingElseHasAny) {
  EXPECT_EQ(preset_for_service("gmail"), kPresetGmailDraftOnly);
  EXPECT_EQ(preset_for_service("docs"), kPresetDocsEditWithCopy);
  // "Gmail" stands here to show that the name is matched by case. "drive" is here because having a
  // reader in the service calls does not give a service a preset.
  for (std::string_view other : {"drive", "meta", "stripe", "Gmail", "", "binance"}) {
    EXPECT_EQ(preset_for_service(other), std::nullopt) << other;
  }
  EXPECT_EQ(preset_refusal_code(R::OutsideProfile), "outside_profile");
  EXPECT_EQ(preset_refusal_code(R::NotOwnDraft), "not_own_draft");
  EXPECT_EQ(preset_refusal_code(R::NoProfile), "no_profile");
}

TEST(PresetTest, SafeIdsArePlainAndAtMost128Characters) {
  EXPECT_TRUE(is_safe_id("a"));
  EXPECT_TRUE(is_safe_id("r-123_ABC"));
  // The two lengths stand on either side of the limit: 128 characters pass and one more fails,
  // with the character itself allowed in both.
  EXPECT_TRUE(is_safe_id(std::string(128, 'x')));
  EXPECT_FALSE(is_safe_id(std::string(129, 'x')));
  EXPECT_FALSE(is_safe_id(""));
  // These samples cover separators, white space, a percent escape, a path step of dots and a
  // two-byte UTF-8 character. The escape is refused for its "%" alone, so the check does not
  // depend on whether somebody decodes the text later.
  for (std::string_view bad : {"a.b", "a/b", "a b", "a:b", "a%2Fb", "\xc3\xa9", "a\n", ".."}) {
    EXPECT_FALSE(is_safe_id(bad)) << bad;
  }
}

TEST(PresetTest, ACallIsJudgedByItsPresetMethodSegmentsAndBody) {
  OwnedSet owned;
  owned.add("c1", "d1");
  owned.add("c1", "d.1");  // owned, but not a plain id
  owned.add("c2", "d2");
  // Both long ids are owned by "c1", so the rows that use them differ in length only. That proves
  // the refusal of the 129-character id comes from the id test and not from a missing pair.
  owned.add("c1", std::string(128, 'k'));
  owned.add("c1", std::string(129, 'k'));

  constexpr std::string_view G = kPresetGmailDraftOnly;
  constexpr std::string_view D = kPresetDocsEditWithCopy;
  const std::string drafts = "/gmail/v1/users/me/drafts";
  // Rows change one thing at a time. The edit that links to far.example contains only insertText,
  // the same kind as in the plain edit above it, so the host alone makes it external. The edit
  // with an empty body becomes external because no request list can be read from it.
  struct Case {
    std::string_view preset;
    std::string method;
    std::string path;
    std::string body;
    PresetVerdict verdict;
  };
  // The expected verdict is compared as a whole, so a row also fixes the document id. Sharing,
  // deleting and creating expect none, while reading and editing expect the id without its suffix
  // or query.
  const std::vector<Case> cases = {
      // Mail: create, then change and read only the connection's own drafts.
      {G, "POST", drafts, R"({"message":{"raw":"VG86IGFAYi5jbw"}})", allowed("gmail", "draft.create", K::Write)},
      {G, "POST", drafts + "?uploadType=media", "", allowed("gmail", "draft.create", K::Write)},
      {G, "PUT", drafts + "/d1", "", allowed("gmail", "draft.update", K::Write)},
      {G, "GET", drafts + "/d1", "", allowed("gmail", "read", K::Read)},
      {G, "GET", drafts + "/" + std::string(128, 'k'), "", allowed("gmail", "read", K::Read)},
      {G, "PUT", drafts + "/d2", "", refused(R::NotOwnDraft)},
      {G, "GET", drafts + "/d2", "", refused(R::NotOwnDraft)},
      {G, "PUT", drafts + "/never-made", "", refused(R::NotOwnDraft)},
      {G, "PUT", drafts + "/d.1", "", refused(R::NotOwnDraft)},
      {G, "GET", drafts + "/" + std::string(129, 'k'), "", refused(R::NotOwnDraft)},
      {G, "GET", drafts, "", refused(R::OutsideProfile)},
      {G, "GET", drafts + "/", "", refused(R::OutsideProfile)},
      {G, "POST", drafts + "/send", R"({"id":"d1"})", refused(R::OutsideProfile)},
      {G, "DELETE", drafts + "/d1", "", refused(R::OutsideProfile)},
      {G, "PUT", drafts + "/d1/extra", "", refused(R::OutsideProfile)},
      {G, "PATCH", drafts + "/d1", "", refused(R::OutsideProfile)},
      {G, "post", drafts, "", refused(R::OutsideProfile)},
      {G, "POST", "/gmail/v1/users/me/messages/send", "", refused(R::OutsideProfile)},
      {G, "POST", "/gmail/v1/users/other/drafts", "", refused(R::OutsideProfile)},
      {G, "GET", "/gmail/v1/users/me", "", refused(R::OutsideProfile)},
      {G, "POST", "/v1/documents", "", refused(R::OutsideProfile)},
      // Documents.
      {D, "POST", "/v1/documents", R"({"title":"Plan"})", allowed("docs", "doc.create", K::Write)},
      {D, "POST", "/v1/documents/abc-1_Z:batchUpdate", R"({"requests":[{"insertText":{"text":"hi"}}]})",
       allowed("docs", "doc.edit", K::Write, "abc-1_Z")},
      {D, "POST", "/v1/documents/abc:batchUpdate", R"({"requests":[{"insertText":{}},{"createImage":{}}]})",
       allowed("docs", "doc.edit.external", K::Write, "abc")},
      {D, "POST", "/v1/documents/abc:batchUpdate",
       R"({"requests":[{"insertText":{"text":"x","link":{"uri":"https://far.example/x"}}}]})",
       allowed("docs", "doc.edit.external", K::Write, "abc")},
      {D, "POST", "/v1/documents/abc:batchUpdate", "", allowed("docs", "doc.edit.external", K::Write, "abc")},
      {D, "POST", "/v1/documents/a.b:batchUpdate", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/a%20b:batchUpdate", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/:batchUpdate", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/abc:batchUpdateX", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/abc:batchUpdate:batchUpdate", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/abc", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/v1/documents/abc:batchUpdate/more", R"({"requests":[]})", refused(R::OutsideProfile)},
      {D, "POST", "/drive/v3/files/f1/permissions", R"({"type":"user","emailAddress":"a@b.example"})",
       allowed("docs", "doc.share", K::Share)},
      {D, "POST", "/drive/v3/files/f1/permissions", R"({"type":"group"})", allowed("docs", "doc.share", K::Share)},
      {D, "POST", "/drive/v3/files/f1/permissions", "", allowed("docs", "doc.share", K::Share)},
      {D, "POST", "/drive/v3/files/f1/permissions", R"({"type":"anyone","role":"reader"})",
       allowed("docs", "doc.publish", K::Share)},
      {D, "POST", "/drive/v3/files/f1/permissions", R"({"type":"domain","domain":"x.example"})",
       allowed("docs", "doc.publish", K::Share)},
      // A type given twice cannot be read with certainty: publishing counts.
      {D, "POST", "/drive/v3/files/f1/permissions", R"({"type":"user","type":"anyone"})",
       allowed("docs", "doc.publish", K::Share)},
      {D, "POST", "/drive/v3/files/f.1/permissions", R"({"type":"user"})", refused(R::OutsideProfile)},
      {D, "POST", "/drive/v3/files/f1", "", refused(R::OutsideProfile)},
      {D, "POST", "/drive/v3/files/f1/permissions/p1", R"({"type":"user"})", refused(R::OutsideProfile)},
      {D, "GET", "/v1/documents/abc", "", allowed("docs", "doc.read", K::Read, "abc")},
      {D, "GET", "/v1/documents/abc?includeTabsContent=true", "", allowed("docs", "doc.read", K::Read, "abc")},
      {D, "GET", "/v1/documents/abc:batchUpdate", "", refused(R::OutsideProfile)},
      {D, "GET", "/v1/documents", "", refused(R::OutsideProfile)},
      {D, "DELETE", "/drive/v3/files/f1", "", allowed("docs", "doc.delete", K::Delete)},
      {D, "DELETE", "/drive/v3/files/f%1", "", refused(R::OutsideProfile)},
      {D, "DELETE", "/v1/documents/abc", "", refused(R::OutsideProfile)},
      {D, "GET", "/drive/v3/files", "", refused(R::OutsideProfile)},
      {D, "PUT", drafts, "", refused(R::OutsideProfile)},
      // No such preset.
      {"drive-anything", "GET", "/drive/v3/files", "", refused(R::NoProfile)},
      {"", "POST", drafts, "", refused(R::NoProfile)},
  };
  for (const Case& c : cases) {
    // Many rows share the one EXPECT below, so the trace is what tells which row failed. The body
    // belongs in it because several rows differ in nothing else.
    SCOPED_TRACE(std::string(c.preset) + " " + c.method + " " + c.path + " " + c.body);
    // The connection is fixed at "c1", so a row about the draft "d2", which belongs to "c2", tests
    // a request for another connection's draft.
    const PresetVerdict verdict = check_preset(c.preset, c.method, c.path, body_of(c.body), "c1", owned);
    EXPECT_EQ(verdict, c.verdict) << describe(verdict);
  }
}

TEST(PresetTest, DocsAllowedNamesTheDocumentsService) {
  // The inner parentheses keep the commas of the braced value from being read as further arguments
  // of the macro.
  EXPECT_EQ(docs_allowed("doc.read", "abc", K::Read), (PresetAllowed{"abc", "docs", "doc.read", K::Read}));
  EXPECT_EQ(docs_allowed("doc.create", std::nullopt, K::Write),
            (PresetAllowed{std::nullopt, "docs", "doc.create", K::Write}));
}

TEST(OwnedSetTest, PairsAreAddedLookedUpAndDroppedPerConnection) {
  OwnedSet owned;
  owned.add("c1", "d1");
  owned.add("c1", "doc:abc");
  // The id "c10" begins with "c1" and its draft has the same key as one of c1's. A comparison by
  // prefix, or by resource key alone, would confuse the two.
  owned.add("c10", "d1");
  owned.add("c2", "d2");
  EXPECT_TRUE(owned.is_owned("c1", "d1"));
  EXPECT_TRUE(owned.is_owned("c1", "doc:abc"));
  EXPECT_FALSE(owned.is_owned("c1", "abc"));  // a document is owned only under its "doc:" key
  // The key "d1" is in the set under "c1" and "c10", yet the lookup fails for "c2", because the
  // pair is compared as a whole.
  EXPECT_FALSE(owned.is_owned("c2", "d1"));
  EXPECT_FALSE(owned.is_owned("", ""));

  owned.drop("c1", "d1");
  // Dropping a pair that was never added must leave the rest as it was, which the two positive
  // checks below confirm.
  owned.drop("c1", "never-there");
  EXPECT_FALSE(owned.is_owned("c1", "d1"));
  EXPECT_TRUE(owned.is_owned("c1", "doc:abc"));
  EXPECT_TRUE(owned.is_owned("c10", "d1"));

  // Dropping a connection takes all of its pairs and no one else's, not
  // even those of a connection whose id begins the same.
  owned.add("c1", "d3");
  owned.drop_connection("c1");
  // At the time of the drop "c1" held two pairs, "d3" and "doc:abc". Both must be gone, so a loop
  // that erased just the first match would fail here.
  EXPECT_FALSE(owned.is_owned("c1", "doc:abc"));
  EXPECT_FALSE(owned.is_owned("c1", "d3"));
  // This pair sorts right after those of "c1", so it is the one where the erasing loop has to
  // stop.
  EXPECT_TRUE(owned.is_owned("c10", "d1"));
  EXPECT_TRUE(owned.is_owned("c2", "d2"));
}

}  // namespace
}  // namespace korva
