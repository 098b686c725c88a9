/*
 * Checks how a pass becomes text and how a person's sentence becomes the limits of a pass. The
 * card tests alter one sample pass and compare whole summaries, which pins wording, commas and the
 * cut to two labels. The list tests fill a PassStore in memory and read the JSON back by member
 * name, and the last two run sentences through the mining of values and document ids. Time and UTC
 * offset are plain arguments, so no result depends on the clock.
 */
#include "core/engine/pass_cards.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace korva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// 14:05 UTC on 2023-11-14.
constexpr std::int64_t kAt1405 = 1'699'920'000 + 14 * 3600 + 5 * 60;

// Gives a summary three shapes of list at once: three operations that need a count, two that fit
// exactly, and an empty asks_first. Tests that need something else change their own copy.
Pass card_pass() {
  Pass p;
  p.id = "pass-1699900000-0badf00d";
  p.agent_id = "mail-bot";
  p.sentence = "write follow-up drafts until the afternoon";
  p.pack = "followups";
  p.created = 1'699'900'000;
  p.expires_at = kAt1405;
  // Order matters here: a summary names the first two operations, so the read at the end is the
  // one counted as (+1).
  p.does_alone = {{"gmail", "draft.create"}, {"gmail", "draft.update"}, {"*", "read"}};
  p.never = {{"gmail", "message.trash"}, {"*", "payment"}};
  p.max_uses = 1;
  return p;
}

TEST(PassCard, EnglishAndRomanianSummaries) {
  const Pass pass = card_pass();
  // 7200 seconds move the expiry from 14:05 UTC to 16:05 on the card.
  const PassCard en = pass_card_text(pass, kCardEnglish, 7200);
  EXPECT_EQ(en.summary,
            "Until 16:05, the agent can do these by itself: Write a draft email, Change a draft email (+1). "
            "It asks you first before: nothing. It can never: Delete an email, Pay.");
  EXPECT_THAT(en.does_alone, ElementsAre("Write a draft email", "Change a draft email", "Reading"));
  EXPECT_THAT(en.asks_first, IsEmpty());
  EXPECT_THAT(en.never, ElementsAre("Delete an email", "Pay"));

  // Any language other than 0 is Romanian.
  const PassCard ro = pass_card_text(pass, 7, 7200);
  EXPECT_EQ(ro.summary,
            "Până la 16:05, agentul poate face singur: Scrie o ciornă de e-mail, Modifică o ciornă de e-mail (+1). "
            "Te întreabă mai întâi înainte de: nimic. Nu poate niciodată: Șterge un e-mail, Plătește.");
  EXPECT_THAT(ro.does_alone, ElementsAre("Scrie o ciornă de e-mail", "Modifică o ciornă de e-mail", "Citire"));
  EXPECT_EQ(pass_card_text(pass, kCardRomanian, 7200), ro);
}

TEST(PassCard, TimeAtTheOffset) {
  struct Case {
    std::int64_t expires_at;
    std::int64_t offset;
    std::string_view time;
  };
  // The time wraps at midnight both ways: 14:05 less 15 hours is 23:05, and -60 counts back to
  // 23:59, which a C++ remainder that keeps its sign would not give. In the last two rows expiry
  // plus offset does not fit 64 bits. The largest value lies 15:30:07 into its day, so twice that
  // is 31:00:14, or 07:00; a wrapped sum would be -2 and show 23:59.
  const Case cases[] = {
      {kAt1405, 0, "14:05"},
      {kAt1405, 7200, "16:05"},
      {kAt1405, -54000, "23:05"},
      {kAt1405, 36000, "00:05"},
      {0, 0, "00:00"},
      {-60, 0, "23:59"},
      {86'399, 0, "23:59"},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), "07:00"},
      {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::min(), "16:59"},
  };
  Pass pass = card_pass();
  for (const Case& c : cases) {
    pass.expires_at = c.expires_at;
    const std::string summary = pass_card_text(pass, kCardEnglish, c.offset).summary;
    // The time starts at index 6 because "Until " has six characters.
    EXPECT_EQ(summary.substr(6, 5), c.time) << c.expires_at << " " << c.offset;
  }
}

TEST(PassCard, Labels) {
  struct Case {
    PassOp op;
    std::string_view en;
    std::string_view ro;
  };
  // Service names are compared with their case, so Gmail misses the gmail row. The fallback needs
  // a "*" row for that very op, and a raw label reads the same in both languages.
  const Case cases[] = {
      {{"gmail", "draft.create"}, "Write a draft email", "Scrie o ciornă de e-mail"},
      // No row for the service: the "*" row, whatever its action.
      {{"docs", "read"}, "Reading", "Citire"},
      {{"stripe", "payment"}, "Pay", "Plătește"},
      {{"docs", "doc.read"}, "Read a document", "Citește un document"},
      // Unlisted: service and op.
      {{"slack", "message.post"}, "slack message.post", "slack message.post"},
      {{"*", "doc.share"}, "* doc.share", "* doc.share"},
      {{"Gmail", "draft.create"}, "Gmail draft.create", "Gmail draft.create"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pass_op_label(c.op, kCardEnglish), c.en) << c.op.service << " " << c.op.op;
    EXPECT_EQ(pass_op_label(c.op, kCardRomanian), c.ro) << c.op.service << " " << c.op.op;
  }
}

TEST(PassCard, ShortenedLists) {
  Pass pass = card_pass();
  pass.does_alone = {{"*", "read"}};
  pass.asks_first = {{"gmail", "message.send"}, {"gmail", "draft.send"}};
  // Five refusals become two labels and (+3), while the two lists above have one and two entries
  // and get no count.
  pass.never = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}};
  const PassCard card = pass_card_text(pass, kCardEnglish, 0);
  EXPECT_EQ(card.summary,
            "Until 14:05, the agent can do these by itself: Reading. It asks you first before: Send an email, "
            "Send a draft. It can never: a 1, b 2 (+3).");
  EXPECT_EQ(card.never.size(), 5u);

  pass.does_alone.clear();
  pass.never.clear();
  EXPECT_EQ(pass_card_text(pass, kCardRomanian, 0).summary,
            "Până la 14:05, agentul poate face singur: nimic. Te întreabă mai întâi înainte de: Trimite un e-mail, "
            "Trimite o ciornă. Nu poate niciodată: nimic.");
}

TEST(PassCard, Serialised) {
  // Canonical JSON sorts members by name, so the expected text does not follow the field order,
  // and an empty list is written as [] and not left out.
  PassCard card{"s", {"a"}, {}, {"n1", "n2"}};
  EXPECT_EQ(canonical_json(pass_card_serialize(card)),
            R"({"asks_first":[],"does_alone":["a"],"never":["n1","n2"],"summary":"s"})");
}

// ---- The pass list -------------------------------------------------------------

TEST(PassList, StatusesCardsPacksAndStoreState) {
  PassStore store;
  Pass active = card_pass();
  active.id = "p-active";
  active.expires_at = 1000;
  Pass expired = card_pass();
  expired.id = "p-expired";
  expired.expires_at = 999;
  Pass revoked_live = card_pass();
  revoked_live.id = "p-revoked";
  revoked_live.expires_at = 5000;
  Pass revoked_expired = card_pass();
  revoked_expired.id = "p-revoked-expired";
  revoked_expired.expires_at = 10;
  store.passes = {active, expired, revoked_live, revoked_expired};
  store.revoked = {"p-revoked", "p-revoked-expired"};
  store.dial = Dial::DoWithUndo;

  // At 999 the pass that expires at 1000 is active and the one that expires at 999 is not: the
  // expiry second no longer counts. Revocation wins over time, so expiries of 5000 and 10 both
  // show as revoked.
  const Json list = pass_list_json(store, true, 999, 3600);
  const Json::Array& passes = list.find("passes")->as_array();
  ASSERT_EQ(passes.size(), 4u);
  std::vector<std::string> statuses;
  for (const Json& p : passes) statuses.emplace_back(json_str_ref(p, "status"));
  EXPECT_THAT(statuses, ElementsAre("active", "expired", "revoked", "revoked"));

  const Json& first = passes[0];
  EXPECT_EQ(json_str_ref(first, "id"), "p-active");
  EXPECT_EQ(json_str_ref(first, "agent_id"), "mail-bot");
  EXPECT_EQ(json_str_ref(first, "sentence"), active.sentence);
  EXPECT_EQ(json_str_ref(first, "pack"), "followups");
  EXPECT_EQ(*first.find("expires_at"), Json(std::int64_t{1000}));
  // Both cards must equal ones built directly at the same offset, which shows a mixed-up language
  // or offset.
  EXPECT_EQ(*first.find("card")->find("en"), pass_card_serialize(pass_card_text(active, kCardEnglish, 3600)));
  EXPECT_EQ(*first.find("card")->find("ro"), pass_card_serialize(pass_card_text(active, kCardRomanian, 3600)));

  const Json::Array& packs = list.find("packs")->as_array();
  ASSERT_EQ(packs.size(), 3u);
  EXPECT_EQ(canonical_json(packs[1]),
            R"({"desc_en":"The assistant reads and sorts, and writes draft replies. Sending and deleting ask you )"
            R"(first.","desc_ro":"Asistentul citește și sortează și scrie ciorne de răspuns. Trimiterea și )"
            R"(ștergerea te întreabă mai întâi.","en":"Inbox triage","id":"inbox-triage","ro":"Sortarea căsuței )"
            R"(de e-mail"})");

  EXPECT_EQ(json_str_ref(list, "dial"), "do_with_undo");
  EXPECT_EQ(canonical_json(*list.find("dials")), R"(["watch","draft","do_with_undo","autopilot_within_budget"])");
  EXPECT_EQ(*list.find("tampered"), Json(false));
  EXPECT_EQ(*list.find("can_sign"), Json(true));
}

TEST(PassList, DistrustedStoreShowsAsTampered) {
  PassStore tampered;
  tampered.tampered = true;
  EXPECT_EQ(*pass_list_json(tampered, false, 0, 0).find("tampered"), Json(true));
  EXPECT_EQ(*pass_list_json(tampered, false, 0, 0).find("can_sign"), Json(false));
  // Either flag alone sets the one tampered member, so a reader of the list cannot tell an altered
  // store from one behind the ledger.
  PassStore behind;
  behind.out_of_step = true;
  EXPECT_EQ(*pass_list_json(behind, true, 0, 0).find("tampered"), Json(true));
  EXPECT_THAT(pass_list_json(behind, true, 0, 0).find("passes")->as_array(), IsEmpty());
}

// ---- Values of a sentence ------------------------------------------------------

TEST(TextValues, TableOfSentences) {
  struct Case {
    std::string_view text;
    std::vector<std::string> values;
    std::vector<std::int64_t> amounts;
  };
  // Amounts are minor units: 12 RON is 1200, and in €1.234,50 the dot groups thousands and the
  // comma starts the decimals, giving 123450. The oversized amount would be 9223372036854775808,
  // one above the signed 64-bit maximum.
  const std::vector<Case> cases = {
      // The address, not the bare domain it brings along.
      {"Pay 12 RON to Ana@Example.com", {"ana@example.com"}, {1200}},
      {"send it to ana@example.com, the example.com team", {"ana@example.com"}, {}},
      // Only a domain equal to the address's domain is left out.
      {"send to bob@mail.example.co.uk", {"bob@mail.example.co.uk", "example.co.uk"}, {}},
      // A web address adds its registrable domain first.
      {"see https://Docs.Example.org/a#frag, thanks", {"example.org", "https://docs.example.org/a"}, {}},
      {"RO49 AAAA 1B31 0075 9384 0000 and €1.234,50 and 30 EUR", {"RO49AAAA1B31007593840000"}, {123450, 3000}},
      // An amount beyond the signed 64-bit range is left out.
      {"92233720368547758.08 EUR", {}, {}},
      {"nothing here", {}, {}},
  };
  for (const Case& c : cases) {
    const TextValues got = text_values_and_amounts(c.text);
    EXPECT_EQ(got.values, c.values) << c.text;
    EXPECT_EQ(got.amounts, c.amounts) << c.text;
  }
}

TEST(SentenceDocIds, LinkedDocumentsInOrderOnce) {
  // The third link repeats the first id under another path, so repeats are judged by id and not by
  // link. The host matches in capitals, while ids keep their case.
  const std::string sentence =
      "edit https://docs.google.com/document/d/1AbC_dEf-GhIjK/edit and "
      "https://DRIVE.google.com/file/u/0/d/XYZxyz0123456/view, then "
      "docs.google.com/spreadsheets/d/1AbC_dEf-GhIjK again; not docs.google.com/document/d/short "
      "nor docs.google.com/Document/u/12/d/ABCDEFGHIJKL";
  EXPECT_THAT(sentence_doc_ids(sentence), ElementsAre("1AbC_dEf-GhIjK", "XYZxyz0123456"));
  EXPECT_THAT(sentence_doc_ids("no links"), IsEmpty());
  EXPECT_EQ(doc_id_pattern().capture_count(), 1u);
}

}  // namespace
}  // namespace korva
