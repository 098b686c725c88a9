/*
 * Exercises pass creation, previews and dial changes against a real engine opened on a temporary
 * data folder. The fixture opens the engine, and the tests then compare three places that must
 * agree: the store in memory, the pass entries in the ledger and the store file. Several tests
 * open the folder a second time to see what survives on disk. Failures are provoked by removing
 * the owner key, dropping the ledger's table or making writes to the store file fail.
 */
#include "core/engine/pass_admin.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/pass_packs.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/files.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::TempDir;
using ::testing::HasSubstr;

// A fixed clock makes expiries and ids predictable: the digits show up again in the id pattern
// "pass-1700000000-" followed by eight hex digits.
constexpr std::int64_t kNow = 1'700'000'000;

// Each sentence goes through sentence_words first, so the table also covers folding: "SĂPTĂMÂNA"
// only matches once its capitals and accents are gone.
TEST(PassDuration, WeekWinsOverTodayWhichWinsOverTheDefault) {
  const struct {
    const char* sentence;
    std::int64_t secs;
  } cases[] = {
      {"Lasă-l să-mi trimită mailuri azi", kPassDaySecs},
      {"reply to followups today", kPassDaySecs},
      {"astazi doar ciorne", kPassDaySecs},
      {"drafts for a week", kPassWeekSecs},
      {"ciorne toată săptămâna", kPassWeekSecs},
      {"SĂPTĂMÂNA asta", kPassWeekSecs},
      {"today and all week", kPassWeekSecs},
      {"drafts please", kPassDefaultSecs},
      // Whole words only: these merely contain the words.
      {"weekly todays azimut", kPassDefaultSecs},
      {"weekend", kPassDefaultSecs},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> words = sentence_words(c.sentence);
    EXPECT_EQ(pass_duration_secs(words), c.secs) << c.sentence;
  }
}

class PassAdmin : public ::testing::Test {
 protected:
  PassAdmin() {
    build_data_folder(dir_.path());
    open();
  }

  // ASSERT_TRUE returns from the function it stands in, which works only where nothing is
  // returned; that is why the opening is a void method called by the constructor. If it fails,
  // engine_ stays null.
  void open() {
    // The old engine is destroyed before the folder is opened again, so two engines never hold the
    // same files at once.
    engine_.reset();
    auto opened = engine_open(dir_.path());
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    engine_ = std::make_unique<Engine>(std::move(*opened));
  }

  // Creates at kNow with a UTC offset of zero. An empty pack or agent means the same as in a
  // request, so most tests give only the sentence.
  std::expected<PassCreated, std::string> create(std::string_view sentence, std::string_view pack = {},
                                                 bool preview = false, std::string_view agent = {}) {
    return create_pass(*engine_, PassCreateRequest{agent, pack, sentence, preview}, kNow, 0);
  }

  // Collects the parsed bodies of pass entries and skips other kinds, so counts here are not
  // disturbed by whatever else the ledger holds. Tests that look at back() rely on the entries
  // coming oldest first.
  std::vector<Json> pass_bodies() {
    std::vector<Json> out;
    auto all = read_all_log_entries(engine_->log);
    // This has to be EXPECT and not ASSERT, because ASSERT cannot be used in a function that
    // returns a value; the early return below does the stopping.
    EXPECT_TRUE(all.has_value());
    if (!all) return out;
    for (const LogEntry& e : *all) {
      if (e.kind == kPassLogKind) out.push_back(parse_json(e.body).value());
    }
    return out;
  }

  std::filesystem::path store_path() const { return dir_.path() / std::string(kPassStoreFile); }

  // The folder is declared before the engine, so it is destroyed after it, and the engine closes
  // while its files still exist.
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(PassAdmin, SentenceLimits) {
  // "drafts " takes 7 bytes and the filler 493, which makes exactly 500; one more letter gives 501
  // and is refused. The leading word is needed so that a pack is still found.
  const std::string at_limit = "drafts " + std::string(kPassSentenceMaxBytes - 7, 'x');
  const struct {
    std::string sentence;
    std::optional<std::string> error;
  } cases[] = {
      {at_limit, std::nullopt},
      {at_limit + "x", "bad_sentence"},
      {"", "bad_sentence"},
      {"   \t\n ", "bad_sentence"},
      // No-break and ideographic spaces are white space too.
      {"\xC2\xA0\xE3\x80\x80", "bad_sentence"},
      {"hello there", "no_pack"},
  };
  // Previews are enough here, since the sentence and pack checks run before a preview returns.
  for (const auto& c : cases) {
    auto created = create(c.sentence, {}, /*preview=*/true);
    if (c.error) {
      ASSERT_FALSE(created.has_value()) << c.sentence;
      EXPECT_EQ(created.error(), *c.error) << c.sentence;
    } else {
      EXPECT_TRUE(created.has_value()) << c.sentence;
    }
  }
  EXPECT_TRUE(pass_bodies().empty());
}

TEST_F(PassAdmin, PackIsNamedOrChosenByWords) {
  const struct {
    const char* sentence;
    const char* pack;
    const char* expect;  // the chosen pack or the error
    bool ok;
  } cases[] = {
      // "draft" hits the follow-ups, "inbox" the triage pack: the later wins.
      {"draft inbox", "", "inbox-triage", true},
      {"inbox draft", "", "inbox-triage", true},
      {"draft reminders", "", "followups", true},
      {"draft inbox", "ad-report", "ad-report", true},
      {"draft inbox", "no-such-pack", "unknown", false},
      // The pack id is matched exactly.
      {"draft inbox", "Followups", "unknown", false},
  };
  for (const auto& c : cases) {
    auto created = create(c.sentence, c.pack);
    if (!c.ok) {
      ASSERT_FALSE(created.has_value()) << c.sentence;
      EXPECT_EQ(created.error(), c.expect);
      continue;
    }
    ASSERT_TRUE(created.has_value()) << c.sentence << ": " << created.error();
    // All cases share one store and earlier passes stay in it, so the new one is found by its id
    // and not by its position.
    const auto stored = std::find_if(engine_->passes.passes.begin(), engine_->passes.passes.end(),
                                     [&](const Pass& p) { return p.id == created->id; });
    ASSERT_NE(stored, engine_->passes.passes.end());
    EXPECT_EQ(stored->pack, c.expect) << c.sentence;
  }
}

TEST_F(PassAdmin, CreatedPassIsSignedStoredAndLogged) {
  // One sentence feeds several fields at once: the address goes to the values, "week" to the
  // expiry, the link to the documents and the wording to the pack. The empty agent falls back to
  // the default one.
  auto created = create("Draft follow-ups to ana@example.com for a week "
                        "https://docs.google.com/document/d/1AbCdEfGhIjK_-x/edit",
                        {}, false, "");
  ASSERT_TRUE(created.has_value()) << created.error();
  EXPECT_THAT(created->id, ::testing::MatchesRegex("pass-1700000000-[0-9a-f]{8}"));

  ASSERT_EQ(engine_->passes.passes.size(), 1u);
  // This is a copy, because the engine that holds the original is destroyed by the second opening
  // below.
  const Pass pass = engine_->passes.passes[0];
  EXPECT_EQ(pass.agent_id, "claude-code");
  EXPECT_EQ(pass.pack, "followups");
  EXPECT_EQ(pass.created, kNow);
  EXPECT_EQ(pass.expires_at, kNow + kPassWeekSecs);
  EXPECT_EQ(pass.max_uses, kPassMaxUses);
  EXPECT_THAT(pass.values, ::testing::Contains("ana@example.com"));
  // The id ends at the slash before "edit", as a slash is not among the characters an id may have.
  EXPECT_EQ(pass.docs, std::vector<std::string>{"1AbCdEfGhIjK_-x"});
  EXPECT_EQ(engine_->passes.dial, Dial::Draft);

  const std::vector<Json> bodies = pass_bodies();
  ASSERT_EQ(bodies.size(), 1u);
  // Seven of these fields are the extras create_pass hands over; "event", "pass_id" and
  // "store_seq" are added on the way to the ledger. The whole body is compared, so an additional
  // field would fail the test too.
  Json expected = Json::object();
  expected.set("agent_id", "claude-code");
  expected.set("created", kNow);
  expected.set("dial", "draft");
  expected.set("event", "pass.created");
  expected.set("expires_at", kNow + kPassWeekSecs);
  expected.set("pack", "followups");
  expected.set("pass_id", created->id);
  expected.set("store_seq", 1);
  expected.set("summary_en", created->card_en.summary);
  expected.set("summary_ro", created->card_ro.summary);
  EXPECT_EQ(canonical_json(bodies[0]), canonical_json(expected));

  // What is on disk reads back the same after a new opening.
  open();
  ASSERT_EQ(engine_->passes.passes.size(), 1u);
  EXPECT_EQ(engine_->passes.passes[0], pass);
  EXPECT_FALSE(engine_->passes.tampered);
  EXPECT_FALSE(engine_->passes.out_of_step);
}

TEST_F(PassAdmin, PreviewStoresAndLogsNothing) {
  auto preview = create("draft follow-ups", {}, true);
  ASSERT_TRUE(preview.has_value());
  EXPECT_TRUE(preview->id.empty());
  EXPECT_FALSE(preview->card_en.summary.empty());
  // The summaries must differ, which shows that the two cards are really rendered in two
  // languages.
  EXPECT_NE(preview->card_en.summary, preview->card_ro.summary);
  EXPECT_TRUE(engine_->passes.passes.empty());
  // The store file is first written by a real change, so after a preview it must not exist at all.
  EXPECT_FALSE(std::filesystem::exists(store_path()));
  EXPECT_TRUE(pass_bodies().empty());

  const Json body = pass_created_json(*preview, true);
  Json card = Json::object();
  card.set("en", pass_card_serialize(preview->card_en));
  card.set("ro", pass_card_serialize(preview->card_ro));
  EXPECT_EQ(canonical_json(body), R"({"card":)" + canonical_json(card) + R"(,"ok":true,"preview":true})");
}

TEST_F(PassAdmin, WithoutTheOwnerKeyNothingIsChanged) {
  // Removing the key from the open engine leaves the rest working, so the missing key is the only
  // reason for the refusals.
  engine_->owner_key.reset();
  EXPECT_EQ(create("draft follow-ups").error(), "no_owner_key");
  // The key is looked for before anything about the sentence.
  EXPECT_EQ(create("").error(), "no_owner_key");
  EXPECT_EQ(set_dial_by_name(*engine_, "watch", kNow).error(), "no_owner_key");
  // "autopilot" is not a dial name, yet the missing key is reported, so the key is checked before
  // the name as well.
  EXPECT_EQ(set_dial_by_name(*engine_, "autopilot", kNow).error(), "no_owner_key");
  EXPECT_TRUE(pass_bodies().empty());
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(PassAdmin, LedgerFailureStoresNothing) {
  // Without its table the ledger cannot take an entry, and neither a pass nor a dial change may
  // then reach memory or disk.
  ASSERT_TRUE(engine_->log.exec("DROP TABLE log_entries").has_value());
  EXPECT_EQ(create("draft follow-ups").error(), "log_failed");
  EXPECT_TRUE(engine_->passes.passes.empty());
  EXPECT_FALSE(engine_->passes.file.dial.has_value());
  EXPECT_FALSE(std::filesystem::exists(store_path()));

  EXPECT_EQ(set_dial_by_name(*engine_, "watch", kNow).error(), "log_failed");
  EXPECT_EQ(engine_->passes.dial, Dial::Draft);
  EXPECT_FALSE(engine_->passes.file.dial.has_value());
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(PassAdmin, APassThatCannotBeSavedIsTakenBackOut) {
  // A first pass is saved while writing still works, so the store has real contents, a signed dial
  // and a sequence number to be put back.
  ASSERT_TRUE(create("draft follow-ups").has_value());
  const PassStore before = engine_->passes;
  // The file cannot be written.
  fail_writes_for_tests(dir_.path() / "pass-store.json", EISDIR);

  EXPECT_EQ(create("draft follow-ups today").error(), "io");
  EXPECT_EQ(engine_->passes.passes, before.passes);
  EXPECT_EQ(engine_->passes.file, before.file);
  EXPECT_EQ(engine_->passes.seq, before.seq);
  // The ledger has the creation; the store does not, and the opening
  // accepts a ledger that is ahead.
  EXPECT_EQ(pass_bodies().size(), 2u);

  // A dial change that cannot be saved stays in memory: the ledger has it.
  EXPECT_EQ(set_dial_by_name(*engine_, "watch", kNow).error(), "io");
  EXPECT_EQ(engine_->passes.dial, Dial::Watch);

  // Error 0 lifts the write failure, so the second opening runs normally.
  fail_writes_for_tests(dir_.path() / "pass-store.json", 0);
  open();
  // The ledger now holds two creations and one dial change, but only the first pass returns: a
  // creation is not replayed from the ledger, while the dial is.
  EXPECT_EQ(engine_->passes.passes.size(), 1u);
  EXPECT_FALSE(engine_->passes.tampered);
  EXPECT_FALSE(engine_->passes.out_of_step);
  // The opening completes the dial from the ledger.
  EXPECT_EQ(engine_->passes.dial, Dial::Watch);
}

TEST_F(PassAdmin, DialNamesAreMatchedByteForByte) {
  const struct {
    const char* name;
    std::optional<Dial> dial;
  } cases[] = {
      {"watch", Dial::Watch},
      {"draft", Dial::Draft},
      {"do_with_undo", Dial::DoWithUndo},
      {"autopilot_within_budget", Dial::AutopilotWithinBudget},
      {"autopilot", std::nullopt},
      {"Watch", std::nullopt},
      {" draft", std::nullopt},
      {"", std::nullopt},
  };
  // The cases run in order on one engine, so each accepted name changes the dial left by the case
  // before it.
  for (const auto& c : cases) {
    auto set = set_dial_by_name(*engine_, c.name, kNow);
    if (!c.dial) {
      ASSERT_FALSE(set.has_value()) << c.name;
      EXPECT_EQ(set.error(), "bad_dial");
      continue;
    }
    ASSERT_TRUE(set.has_value()) << c.name << ": " << set.error();
    EXPECT_EQ(engine_->passes.dial, *c.dial);
    const Json last = pass_bodies().back();
    // A dial entry belongs to no pass and so has an empty "pass_id"; its "store_seq" must equal
    // the store's current number.
    EXPECT_EQ(canonical_json(last), R"({"dial":")" + std::string(c.name) +
                                        R"(","event":"dial","pass_id":"","store_seq":)" +
                                        std::to_string(engine_->passes.seq) + "}");
  }
  // Four names are accepted and four refused, so four entries show that a refused name writes
  // nothing.
  EXPECT_EQ(pass_bodies().size(), 4u);
}

TEST_F(PassAdmin, FirstPassSetsDraftAndLaterOnesKeepTheDial) {
  ASSERT_TRUE(create("draft follow-ups").has_value());
  // The file had no signed dial before; the first creation writes one along with the pass.
  ASSERT_TRUE(engine_->passes.file.dial.has_value());
  EXPECT_THAT(engine_->passes.file.dial->payload, HasSubstr(R"("dial":"draft")"));
  ASSERT_TRUE(set_dial_by_name(*engine_, "do_with_undo", kNow).has_value());
  ASSERT_TRUE(create("draft follow-ups").has_value());
  // A creation must not set the dial back to draft once the owner has picked another.
  EXPECT_EQ(engine_->passes.dial, Dial::DoWithUndo);
  // The second creation records the dial in force.
  EXPECT_EQ(pass_bodies().back().find("dial")->as_string(), "do_with_undo");
}

}  // namespace
}  // namespace korva
