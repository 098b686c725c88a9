/*
 * Checks the pack table, its JSON readers, the word splitting and the choice of a pack. The
 * shipped table is written out a second time in expected_packs, so a change to the embedded file
 * has to be repeated here. Reader tests parse small inline documents and compare error messages
 * exactly. Tests of the choice mostly run sentences against the embedded table, so their results
 * depend on its words and on its order.
 */
#include "core/engine/pass_packs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/config/embedded.hpp"

namespace korva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Builds PassOp lists from pairs of service and operation, which keeps the table below close to
// the layout of the JSON.
std::vector<PassOp> ops(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<PassOp> out;
  for (const auto& [service, op] : list) out.push_back({service, op});
  return out;
}

// The packs as the service must ship them, field for field.
const std::vector<PassPack>& expected_packs() {
  // Order matters as much as content: the first test compares by index, and ties between packs are
  // decided by position.
  static const std::vector<PassPack> packs = {
      {"followups",
       {"Follow-ups", "Mesaje de urmărire"},
       {"The assistant writes follow-up drafts for you. It cannot send anything.",
        "Asistentul scrie ciorne de mesaje de urmărire pentru tine. Nu poate trimite nimic."},
       {"follow*", "followup", "reminder*", "remind", "urmarire", "urmari*", "reaminti*", "draft*", "ciorn*"},
       ops({{"gmail", "draft.create"}, {"gmail", "draft.update"}, {"*", "read"}}),
       ops({{"gmail", "message.send"}, {"gmail", "draft.send"}}),
       ops({{"gmail", "message.trash"}, {"*", "payment"}, {"*", "withdraw"}})},
      {"inbox-triage",
       {"Inbox triage", "Sortarea căsuței de e-mail"},
       {"The assistant reads and sorts, and writes draft replies. Sending and deleting ask you first.",
        "Asistentul citește și sortează și scrie ciorne de răspuns. Trimiterea și ștergerea te întreabă mai "
        "întâi."},
       {"inbox", "triage", "sort*", "organi*", "clean*", "casuta", "casut*", "ordon*"},
       ops({{"*", "read"}, {"gmail", "draft.create"}}),
       ops({{"gmail", "message.send"}, {"gmail", "draft.send"}, {"gmail", "message.trash"}}),
       ops({{"*", "payment"}, {"*", "withdraw"}, {"docs", "doc.publish"}})},
      {"ad-report",
       {"Ad report", "Raport de reclame"},
       {"The assistant builds a report document from your numbers. Sharing it asks you first; it cannot spend "
        "money.",
        "Asistentul construiește un document-raport din cifrele tale. Partajarea te întreabă mai întâi; nu poate "
        "cheltui bani."},
       {"ad", "ads", "report*", "campaign*", "reclam*", "raport*", "campani*"},
       ops({{"*", "read"}, {"docs", "doc.create"}, {"docs", "doc.edit"}, {"docs", "doc.read"}}),
       ops({{"docs", "doc.share"},
            {"gmail", "message.send"},
            {"docs", "doc.read.other"},
            {"docs", "doc.edit.other"},
            {"docs", "doc.edit.external"}}),
       ops({{"*", "payment"}, {"*", "spend"}, {"*", "withdraw"}, {"docs", "doc.delete"}})},
  };
  return packs;
}

TEST(PassPacks, EmbeddedPacksAreTheShippedOnes) {
  const auto packs = pass_packs();
  // Stops the test on a size mismatch, so the loop below cannot index past the expected list.
  ASSERT_EQ(packs.size(), expected_packs().size());
  for (std::size_t i = 0; i < packs.size(); ++i) EXPECT_EQ(packs[i], expected_packs()[i]) << "pack " << i;
  // Parsed once: every call sees the same rows.
  EXPECT_EQ(pass_packs().data(), packs.data());
}

// Works on the raw JSON, because the pack reader skips `version` and `note` and a parsed PassOp no
// longer shows which form it was written in.
TEST(PassPacks, EmbeddedFileKeepsItsVersionNoteAndArrayOperations) {
  const auto text = embedded_file("config/pass-packs.json");
  ASSERT_TRUE(text.has_value());
  auto doc = parse_json(*text);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(*doc->find("version"), Json(1u));
  EXPECT_EQ(json_str_ref(*doc, "note"),
            "Ready-made Passes as data. A pack lists operations by service and op; the table in effects-table.json "
            "says which are reversible. Words are matched after folding diacritics; a trailing * is a prefix.");
  // The first operation of the first pack stands for the file's habit of writing operations as
  // two-element arrays.
  const Json& first_op = doc->find("packs")->as_array()[0].find("does_alone")->as_array()[0];
  EXPECT_TRUE(first_op.is_array());
}

TEST(PassPacks, ReadingForms) {
  // Arrays in declared order; `desc` may be left out.
  auto arr = pack_file_from_json_text(R"([[["p",["T","R"],["D","E"],["w*"],[],[],[["*","pay"]]]]])");
  // From the outside in, the brackets are the PackFile with its single field, the list of packs,
  // and one pack with its seven fields in order.
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  ASSERT_EQ(arr->packs.size(), 1u);
  EXPECT_EQ(arr->packs[0].desc, (PackTitle{"D", "E"}));
  EXPECT_EQ(arr->packs[0].never, ops({{"*", "pay"}}));
  auto short_pack = pack_file_from_json_text(
      R"({"packs":[{"id":"p","title":{"en":"T","ro":"R"},"words":[],"does_alone":[],"asks_first":[],"never":[]}]})");
  ASSERT_TRUE(short_pack.has_value()) << short_pack.error().text();
  // Leaving out `desc` gives two empty strings rather than an error.
  EXPECT_EQ(short_pack->packs[0].desc, (PackTitle{"", ""}));

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Each document breaks at a different depth, from the file itself down to a single operation.
  // Several also lack required fields, yet the message names the earlier fault: the repeated `id`
  // is reported, not the missing title.
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct PackFile with 1 element"},
      {R"("x")", R"(invalid type: string "x", expected struct PackFile)"},
      {R"({"packs":[["p"]]})", "invalid length 1, expected struct PassPack with 7 elements"},
      {R"({"packs":[1]})", "invalid type: integer `1`, expected struct PassPack"},
      {R"({"packs":[{"id":"p","title":["T"]}]})", "invalid length 1, expected struct PackTitle with 2 elements"},
      {R"({"packs":[{"id":"p","id":"q"}]})", "duplicate field `id`"},
      {R"({"packs":[{"id":"p","title":{"en":"T","ro":"R"},"words":[],"does_alone":[["*"]],"asks_first":[],"never":[]}]})",
       "invalid length 1, expected struct Item with 2 elements"},
  };
  for (const Case& c : cases) {
    auto r = pack_file_from_json_text(c.text);
    // Must stop the test here, since error() may not be called on a result that holds a value.
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// ---- Sentence words ----------------------------------------------------------

std::vector<std::string> words_of(std::string_view text) {
  // Splits without folding, so the expected words keep their case and marks, unlike those of
  // sentence_words.
  std::vector<std::string> out;
  std::size_t cursor = 0;
  while (auto w = next_sentence_word(text, cursor)) out.push_back(*w);
  return out;
}

// The invalid input near the end is written as two adjacent literals because a \x escape takes in
// every hex digit that follows, and "cd" would become part of it. Its last byte, \xc3, opens a
// two-byte character that never finishes, which covers a cut-off text.
TEST(SentenceWords, RunsOfLettersAndDigits) {
  EXPECT_THAT(words_of("ad-hoc"), ElementsAre("ad", "hoc"));
  EXPECT_THAT(words_of("  ...,;!? -- "), IsEmpty());
  EXPECT_THAT(words_of(""), IsEmpty());
  // Digits and letters share a run, so "q3" stays one word.
  EXPECT_THAT(words_of("q3 report, 2024!"), ElementsAre("q3", "report", "2024"));
  // Letters beyond ASCII belong to their word; numbers of other scripts too.
  EXPECT_THAT(words_of("scrie ciornă"), ElementsAre("scrie", "ciornă"));
  // The three words cover a two-byte letter, a fraction that counts as a number without being
  // alphabetic, and an Arabic-Indic digit joined to a Latin letter.
  EXPECT_THAT(words_of("Ωmega ½ ٣x"), ElementsAre("Ωmega", "½", "٣x"));
  // Bytes that are not UTF-8 split words and never join one.
  EXPECT_THAT(words_of("ab\xff"
                       "cd\xc3"),
              ElementsAre("ab", "cd"));
}

// The all-marks input checks every row of the fold table, and its capitals show that lowering
// happens before the lookup.
TEST(SentenceWords, FoldingLowersAndDropsRomanianMarks) {
  EXPECT_EQ(fold_sentence("Scrie CIORNE de urmărire"), "scrie ciorne de urmarire");
  EXPECT_EQ(fold_sentence("ÂÎĂȘȚ âîăşșţț"), "aiast aiasstt");
  // Other letters with marks stay as they are.
  EXPECT_EQ(fold_sentence("Café Ñ"), "café ñ");
  // Folding leaves punctuation alone, so the hyphen still splits off the final "o".
  EXPECT_THAT(sentence_words("Căsuța mea, ORDONEAZĂ-o!"), ElementsAre("casuta", "mea", "ordoneaza", "o"));
}

TEST(SentenceWords, HitsCountEachSentenceWordOnce) {
  // Index 0 is followups in the expected table.
  const PassPack& followups = expected_packs()[0];
  // "ciorne" matches through "ciorn*" and "urmarire" is the second hit; "scrie" and "de" match
  // nothing, which makes 2.
  const std::vector<std::string> words = sentence_words("scrie ciorne de urmărire");
  EXPECT_THAT(words, ElementsAre("scrie", "ciorne", "de", "urmarire"));
  // "urmarire" matches both "urmarire" and "urmari*" but counts once.
  EXPECT_EQ(pack_word_hits(words, followups), 2u);
}

// ---- Choosing a pack ---------------------------------------------------------

TEST(ChoosePassPack, ByScoreWithTheLaterPackWinningTies) {
  struct Case {
    std::string_view sentence;
    std::optional<std::string_view> chosen;  // none: no_pack
  };
  // "draft replies and sort my inbox" gives followups 1 and inbox-triage 2, a plain win, while
  // "draft inbox" is a 1 to 1 tie that goes to the later pack. "ad-hoc" reaches ad-report because
  // the hyphen leaves "ad" as a word of its own. The invoice sentence matches no pack: only
  // `words` are scored, so the payment entries under `never` do not count.
  const Case cases[] = {
      {"scrie ciorne de urmărire", "followups"},
      {"draft replies and sort my inbox", "inbox-triage"},
      {"draft inbox", "inbox-triage"},
      {"ad-hoc", "ad-report"},
      {"Write FOLLOW-UP drafts until 3pm", "followups"},
      {"Fă un RAPORT despre campaniile de reclame", "ad-report"},
      {"Ordonează căsuța", "inbox-triage"},
      {"pay the invoice from Acme", std::nullopt},
      {"  ... !!! ,,, ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = choose_pass_pack(c.sentence, std::nullopt);
    // An empty `chosen` means the call must fail, and the error code is then checked too.
    if (c.chosen) {
      ASSERT_TRUE(r.has_value()) << c.sentence;
      EXPECT_EQ((*r)->id, *c.chosen) << c.sentence;
    } else {
      ASSERT_FALSE(r.has_value()) << c.sentence;
      EXPECT_EQ(pass_admin_error_code(r.error()), "no_pack") << c.sentence;
    }
  }
}

TEST(ChoosePassPack, NamedPackAndEdgeCases) {
  // This sentence scores 0 everywhere, so the pack can only have come from the id.
  auto named = choose_pass_pack("pay the invoice", std::string_view("ad-report"));
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ((*named)->id, "ad-report");

  // Ids are case-sensitive. "follow up" would have scored for followups, so the error also shows
  // that a wrong id is not rescued by the sentence.
  auto unknown = choose_pass_pack("follow up", std::string_view("Followups"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(pass_admin_error_code(unknown.error()), "unknown");

  // With no packs the scoring loop never runs, which ends in the same error as a sentence without
  // matches.
  auto none = choose_pass_pack(std::span<const PassPack>(), "follow up", std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(pass_admin_error_code(none.error()), "no_pack");
}

}  // namespace
}  // namespace korva
