/*
 * Checks the effects table from its shipped text to the answers drawn from it. The embedded rows
 * are compared with a hand-kept copy, and the raw JSON is checked for layout that the typed reader
 * ignores. Look-ups run both on the embedded table and on small made-up rows, where shadowing can
 * be provoked. The readers are fed valid and broken documents, and their exact error texts are
 * pinned. A change to the shipped table therefore needs matching changes in the expected rows and,
 * when rows move, in the row numbers of the look-up cases.
 */
#include "core/policy/effects_table.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/embedded.hpp"

namespace korva {
namespace {

using enum ActionKind;
constexpr EffectKind kRev = EffectKind::Reversible;
constexpr EffectKind kNoReturn = EffectKind::PointOfNoReturn;

// The table as the service must ship it, row for row.
const std::vector<EffectRow>& expected_rows() {
  // Order counts here as well as content: the rows are compared position by position, and the
  // look-up cases name rows by their place in the embedded table. Inserting a row in the middle
  // shifts every number after it.
  static const std::vector<EffectRow> rows = {
      {"*", "read", Read, kRev, false, "Reading", "Citire"},
      {"gmail", "draft.create", Write, kRev, true, "Write a draft email", "Scrie o ciornă de e-mail"},
      {"gmail", "draft.update", Write, kRev, true, "Change a draft email", "Modifică o ciornă de e-mail"},
      {"gmail", "draft.delete", Delete, kNoReturn, false, "Delete a draft", "Șterge o ciornă"},
      {"gmail", "message.send", Send, kNoReturn, false, "Send an email", "Trimite un e-mail"},
      {"gmail", "draft.send", Send, kNoReturn, false, "Send a draft", "Trimite o ciornă"},
      {"gmail", "message.trash", Delete, kNoReturn, false, "Delete an email", "Șterge un e-mail"},
      {"docs", "doc.edit", Write, kRev, false, "Edit a document (a copy is kept)",
       "Editează un document (se păstrează o copie)"},
      {"docs", "doc.create", Write, kRev, true, "Create a document", "Creează un document"},
      {"docs", "doc.share", Share, kNoReturn, false, "Share a document", "Partajează un document"},
      {"docs", "doc.publish", Share, kNoReturn, false, "Make a document public", "Face un document public"},
      {"docs", "doc.delete", Delete, kNoReturn, false, "Delete a document", "Șterge un document"},
      {"calendar", "event.draft", Write, kRev, true, "Add a tentative event", "Adaugă un eveniment provizoriu"},
      {"calendar", "event.invite", Send, kNoReturn, false, "Invite people to an event",
       "Invită persoane la un eveniment"},
      {"*", "payment", Pay, kNoReturn, false, "Pay", "Plătește"},
      {"*", "spend", Spend, kNoReturn, false, "Spend money", "Cheltuie bani"},
      {"*", "trade", Trade, kNoReturn, false, "Trade", "Tranzacționează"},
      {"*", "withdraw", Withdraw, kNoReturn, false, "Withdraw money", "Retrage bani"},
      {"docs", "doc.read", Read, kRev, false, "Read a document", "Citește un document"},
      {"docs", "doc.read.other", Read, kRev, false, "Read a document you did not name",
       "Citește un document pe care nu l-ai indicat"},
      {"docs", "doc.edit.other", Write, kRev, false, "Edit a document you did not name",
       "Editează un document pe care nu l-ai indicat"},
      {"docs", "doc.edit.external", Write, kNoReturn, false,
       "Edit a document so that Google loads something from outside",
       "Editează un document astfel încât Google să încarce ceva din exterior"},
  };
  return rows;
}

// The 1-based number of a row of the embedded table, or 0 for none.
int row_number(const EffectRow* row) {
  if (!row) return 0;
  // The subtraction holds only for a pointer into the embedded table, so rows of a local vector
  // must not be passed here. The "payment" row lies 14 places after the first and gives 15.
  return static_cast<int>(row - effects_table().data()) + 1;
}

std::string error_of(std::string_view text) {
  auto r = effect_table_from_json_text(text);
  // The marker stands for a successful read, so a case that should fail but does not shows up as a
  // plain string mismatch.
  return r ? std::string("<read>") : r.error().message;
}

TEST(EffectsTable, EmbeddedRowsAreTheShippedTable) {
  const auto rows = effects_table();
  // This must stop the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(rows.size(), expected_rows().size());
  // EffectRow's defaulted comparison covers every field, so a changed label or draft flag fails
  // just as a changed kind does.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected_rows()[i]) << "row " << i + 1;
  // Parsed once: every call hands out the same rows.
  EXPECT_EQ(effects_table().data(), rows.data());
}

// The typed reader skips unknown members and takes object members in any order, so it would not
// notice a changed note or shuffled members. This test parses the raw JSON to hold those down.
TEST(EffectsTable, EmbeddedFileKeepsItsDocumentShape) {
  const auto text = embedded_file("config/effects-table.json");
  ASSERT_TRUE(text);
  auto doc = parse_json(*text);
  ASSERT_TRUE(doc) << doc.error().text();
  const Json::Object& top = doc->as_object();
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].first, "version");
  EXPECT_TRUE(top[0].second.is_integer() && top[0].second.as_uint() == 1);
  EXPECT_EQ(top[1].first, "note");
  EXPECT_EQ(top[1].second.as_string(),
            "Reversible = Korva can keep a copy or the thing is only a draft. Point of no return = once done, the "
            "person cannot take it back. Anything not listed is a point of no return (fail closed).");
  EXPECT_EQ(top[2].first, "rows");

  // Rows name their members in declared order and carry "draft" only where
  // it is true.
  const std::vector<std::string> order = {"service", "op", "action", "kind", "draft", "en", "ro"};
  for (const Json& row : top[2].second.as_array()) {
    // The position only moves forward within a row, so members may be left out but not go back. In
    // a row without "draft", "kind" leaves it at 3 and "en" moves it on to 5; an "op" after that
    // would run off the end and fail.
    std::size_t next = 0;
    for (const auto& [key, value] : row.as_object()) {
      while (next < order.size() && order[next] != key) ++next;
      ASSERT_LT(next, order.size()) << "member out of order: " << key;
      // A "draft" written out as false would read the same as a missing one, so only the raw
      // document can show that it is left out.
      if (key == "draft") {
        EXPECT_TRUE(value.as_bool());
      }
    }
  }
  // Two-space indentation: the first member sits two blanks in.
  EXPECT_EQ(text->substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_EQ(text->find('\t'), std::string_view::npos);
}

TEST(EffectsTable, RowLookups) {
  struct Case {
    std::string_view service, op;
    ActionKind action;
    int row;  // 1-based; 0 = none
    // Checked apart from the row, since a point of no return can come from a listed row, as with
    // row 15, or from finding none.
    EffectKind kind;
  };
  // Most misses differ from a listed operation in one respect only: the action, the service, the
  // letter case or a trailing blank. Rows 19 and 20 also show that "doc.read" and "doc.read.other"
  // are told apart although one begins with the other.
  const std::vector<Case> cases = {
      {"gmail", "draft.create", Write, 2, kRev},
      {"gmail", "draft.create", Send, 0, kNoReturn},  // listed, but under another action
      {"stripe", "payment", Pay, 15, kNoReturn},      // through the "*" row
      {"stripe", "payment", Spend, 0, kNoReturn},
      {"docs", "read", Read, 1, kRev},
      {"docs", "doc.read", Read, 19, kRev},
      {"docs", "doc.read.other", Read, 20, kRev},
      {"docs", "doc.edit.other", Write, 21, kRev},
      {"docs", "doc.edit.external", Write, 22, kNoReturn},
      {"calendar", "event.draft", Write, 13, kRev},
      {"*", "read", Read, 1, kRev},
      {"*", "spend", Spend, 16, kNoReturn},
      {"*", "draft.create", Write, 0, kNoReturn},  // a caller's "*" matches only "*" rows
      {"docs", "draft.create", Write, 0, kNoReturn},
      {"gmail", "doc.edit", Write, 0, kNoReturn},
      {"gmail", "unlisted.op", Read, 0, kNoReturn},
      {"", "", Read, 0, kNoReturn},
      {"Gmail", "draft.create", Write, 0, kNoReturn},  // letter case counts
      {"gmail", "Draft.Create", Write, 0, kNoReturn},
      {"docs", "READ", Read, 0, kNoReturn},
      {"docs", "read ", Read, 0, kNoReturn},
  };
  for (const Case& c : cases) {
    const EffectRow* row = effects_row_find(c.service, c.op, c.action);
    // Comparing numbers instead of pointers makes a failure say which row was found.
    EXPECT_EQ(row_number(row), c.row) << c.service << " " << c.op << " " << action_kind_name(c.action);
    EXPECT_EQ(effect_kind_of(c.service, c.op, c.action), c.kind)
        << c.service << " " << c.op << " " << action_kind_name(c.action);
  }
}

TEST(EffectsTable, ExactServiceRowIsNotOverriddenByStarRow) {
  // A service that lists an operation under another action must not fall
  // back to the milder "*" row for the same operation.
  const std::vector<EffectRow> rows = {
      {"*", "archive", Write, kRev, false, "a", "a"},
      {"bank", "archive", Delete, kNoReturn, false, "b", "b"},
      {"bank", "archive", Write, kRev, false, "shadowed", "c"},
      {"*", "archive", Delete, kNoReturn, false, "shadowed too", "d"},
  };
  // The first "bank" row is a delete, and it alone decides. Neither the later "bank" write nor the
  // "*" write at the top is considered, although both have the wanted action.
  EXPECT_EQ(effects_row_find(rows, "bank", "archive", Write), nullptr);
  // The address is compared, not the content: the look-up returns a pointer into the caller's own
  // rows, so those rows must outlive the result.
  EXPECT_EQ(effects_row_find(rows, "bank", "archive", Delete), &rows[1]);
  // No row names "mail", so the second walk runs and stops at the first "*" row, whose action
  // fits.
  EXPECT_EQ(effects_row_find(rows, "mail", "archive", Write), &rows[0]);
  EXPECT_EQ(effects_row_find(rows, "mail", "archive", Delete), nullptr);  // first "*" row decides
  EXPECT_EQ(effects_row_find({}, "bank", "archive", Write), nullptr);
}

TEST(EffectsTable, PassOpMatches) {
  struct Case {
    PassOp entry;
    std::string_view service, op;
    bool matches;
  };
  // The wildcard works in one direction: an entry with "*" covers any service the caller names,
  // while a caller's "*" is compared as plain text with an entry for "gmail".
  const std::vector<Case> cases = {
      {{"*", "read"}, "gmail", "read", true},
      {{"*", "read"}, "docs", "read", true},
      {{"*", "read"}, "docs", "doc.read", false},
      {{"*", "read"}, "*", "read", true},
      {{"gmail", "draft.create"}, "gmail", "draft.create", true},
      {{"gmail", "draft.create"}, "docs", "draft.create", false},
      {{"gmail", "draft.create"}, "*", "draft.create", false},
      {{"gmail", "draft.create"}, "Gmail", "draft.create", false},
      {{"gmail", "draft.create"}, "gmail", "draft.Create", false},
      {{"gmail", "draft"}, "gmail", "draft.create", false},  // no prefix matching
      {{"", ""}, "", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pass_op_matches(c.entry, c.service, c.op), c.matches)
        << c.entry.service << "/" << c.entry.op << " vs " << c.service << "/" << c.op;
  }
}

TEST(EffectsTable, VerdictBuilders) {
  const PassVerdict denied = pass_verdict(kPassLevelBlocked, kPassCodeNever, kNoReturn, "p-1");
  // The level and code are written as bare numbers on purpose of the check: the ledger keeps the
  // code, so renumbering a constant must fail here. The values follow the declared order of
  // PassVerdict's fields, ending with effect, level and code.
  EXPECT_EQ(denied, (PassVerdict{"p-1", false, kNoReturn, 2, 5}));

  // The reversible effect differs from PassVerdict's default, which shows that the builder passes
  // on the caller's effect even for a blocked verdict.
  const PassVerdict store = pass_verdict(kPassLevelBlocked, kPassCodeStoreUntrusted, kRev, "");
  EXPECT_EQ(store, (PassVerdict{"", false, kRev, 2, 3}));

  // The undo flag is taken from the caller and not worked out from the effect; the two calls cover
  // both of its values.
  EXPECT_EQ(pass_verdict_allowed(kRev, "p-2", true), (PassVerdict{"p-2", true, kRev, 0, 12}));
  EXPECT_EQ(pass_verdict_allowed(kNoReturn, "p-3", false), (PassVerdict{"p-3", false, kNoReturn, 0, 12}));
}

TEST(EffectsTable, EffectKindNames) {
  EXPECT_EQ(effect_kind_name(kRev), "reversible");
  EXPECT_EQ(effect_kind_name(kNoReturn), "point_of_no_return");
  EXPECT_EQ(effect_kind_from_name("point_of_no_return"), kNoReturn);
  // Names are compared exactly, so the enumerator's own spelling with a capital letter is not a
  // wire name.
  EXPECT_EQ(effect_kind_from_name("Reversible"), std::nullopt);
}

TEST(EffectsTable, ReaderAcceptsBothFormsAndSkipsUnknownMembers) {
  // The first row is an object with its members reversed, an unknown one added and "draft" left
  // out, which must read as false. The second is an array, where position alone gives each value
  // its field.
  auto r = effect_table_from_json_text(
      R"({"version": 7, "rows": [
           {"extra": [1], "ro": "r", "en": "e", "kind": "reversible", "action": "write", "op": "o", "service": "s"},
           ["*", "read", "read", "point_of_no_return", true, "E", "R"]],
          "note": null})");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->rows[0], (EffectRow{"s", "o", Write, kRev, false, "e", "r"}));
  EXPECT_EQ(r->rows[1], (EffectRow{"*", "read", Read, kNoReturn, true, "E", "R"}));

  // The outer array is the table in array form, and its single element is the row list. An empty
  // list is a valid table to the reader.
  auto as_array = effect_table_from_json_text(R"([[]])");
  ASSERT_TRUE(as_array) << as_array.error().text();
  EXPECT_TRUE(as_array->rows.empty());
}

TEST(EffectsTable, ReaderErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each document breaks one rule, so the message shows which check spoke. The row with a repeated
  // "service" also lacks later fields, yet the duplicate is what gets reported. In the six-element
  // row "draft" is present and the last label is missing, which shows that the array form is
  // counted as a whole.
  const std::vector<Case> cases = {
      {R"({"version": 1})", "missing field `rows`"},
      {R"({"rows": [], "rows": []})", "duplicate field `rows`"},
      {R"([])", "invalid length 0, expected struct EffectTable with 1 element"},
      {R"([[], 1])", "trailing characters"},
      {R"("rows")", "invalid type: string \"rows\", expected struct EffectTable"},
      {R"({"rows": {}})", "invalid type: map, expected a sequence"},
      {R"({"rows": [["s", "o", "read", "reversible", false, "e"]]})",
       "invalid length 6, expected struct EffectRow with 7 elements"},
      {R"({"rows": [7]})", "invalid type: integer `7`, expected struct EffectRow"},
      {R"({"rows": [{"service": "s", "op": "o", "action": "read", "kind": "reversible", "en": "e"}]})",
       "missing field `ro`"},
      {R"({"rows": [{"service": "s", "op": "o", "action": "Read", "kind": "reversible", "en": "e", "ro": "r"}]})",
       "unknown variant `Read`, expected one of `read`, `write`, `send`, `share`, `delete`, `pay`, `spend`, "
       "`push`, `secret`, `trade`, `withdraw`"},
      {R"({"rows": [{"service": "s", "op": "o", "action": "read", "kind": "undoable", "en": "e", "ro": "r"}]})",
       "unknown variant `undoable`, expected `reversible` or `point_of_no_return`"},
      {R"({"rows": [{"service": "s", "op": "o", "action": "read", "kind": "reversible", "draft": 1, "en": "e",
                     "ro": "r"}]})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"rows": [{"service": "s", "service": "s", "op": "o"}]})", "duplicate field `service`"},
      {R"({"rows": [)", ""},  // any parser text will do; it must fail
  };
  for (const Case& c : cases) {
    const std::string got = error_of(c.text);
    // Needed besides the message check, because a case with an empty message skips that one and
    // would otherwise pass even if the text were read.
    EXPECT_NE(got, "<read>") << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(got, c.message) << c.text;
    }
  }
}

TEST(EffectsTable, PassOpForms) {
  struct Case {
    std::string_view text;
    // A value here means the read must succeed and give it; without one the read must fail with
    // the text in `error`.
    std::optional<PassOp> op;
    std::string_view error;
  };
  // The two forms treat extras differently: an unknown object member is skipped, while a third
  // array element is refused as trailing characters.
  const std::vector<Case> cases = {
      {R"({"op": "draft.create", "service": "gmail", "note": 1})", PassOp{"gmail", "draft.create"}, ""},
      {R"(["*", "read"])", PassOp{"*", "read"}, ""},
      {R"(["*"])", std::nullopt, "invalid length 1, expected struct Item with 2 elements"},
      {R"(["*", "read", "x"])", std::nullopt, "trailing characters"},
      {R"("read")", std::nullopt, "invalid type: string \"read\", expected struct Item"},
      {R"({"service": "*"})", std::nullopt, "missing field `op`"},
      {R"({"service": "*", "op": "a", "op": "b"})", std::nullopt, "duplicate field `op`"},
  };
  for (const Case& c : cases) {
    auto v = parse_json(c.text);
    // The text itself must parse in every case, since read_pass_op takes a parsed value and only
    // its own errors are under test.
    ASSERT_TRUE(v) << c.text;
    auto r = read_pass_op(*v);
    if (c.op) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(*r, *c.op);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }

  const PassOp op{"gmail", "draft.create"};
  // The canonical text puts "op" before "service" although pass_op_to_value adds them the other
  // way round, so the order seen here comes from canonical_json.
  EXPECT_EQ(canonical_json(pass_op_to_value(op)), R"({"op":"draft.create","service":"gmail"})");
  auto back = read_pass_op(pass_op_to_value(op));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, op);
}

}  // namespace
}  // namespace korva
