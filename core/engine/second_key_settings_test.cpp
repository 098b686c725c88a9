#include "core/engine/second_key_settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

OwnerKey test_key() {
  ed25519::Seed seed{};
  seed.fill(3);
  return owner_key_from_seed(seed);
}

Settings sample_settings() {
  Settings s;
  s.version = 4;
  s.holders = {{"maria", "Maria Pop", "sister"}, {"dan-2", "Dan", ""}};
  s.rules = {10'000, true, false};
  s.wait_secs = 1800;
  return s;
}

// ---- Holder names and ids ----------------------------------------------------

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(CleanHolderName, DropsControlsTrimsAndKeepsFortyCharacters) {
  struct Case {
    std::string name;
    std::string cleaned;
  };
  const std::vector<Case> cases = {
      {"Maria Pop", "Maria Pop"},
      {std::string(45, 'x'), std::string(40, 'x')},
      {"\x01\x02\t\n\x1f\x7f", ""},
      {"\xc2\x80\xc2\x85\xc2\x9f", ""},  // U+0080, U+0085, U+009F
      {"  Ana\tMaria\x7f  ", "AnaMaria"},
      // Trimmed after the controls are gone, so blanks they hid go too.
      {" \x01 Ana \x02 ", "Ana"},
      {"\u00a0Ana\u00a0", "Ana"},  // no-break spaces are white space
      // Characters, not bytes: forty Romanian letters stay whole.
      {repeat("ș", 45), repeat("ș", 40)},
      // Cut at forty characters; a blank left at the cut stays.
      {std::string(39, 'b') + " cdef", std::string(39, 'b') + " "},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_holder_name(c.name), c.cleaned) << c.name;
  // Text that is not UTF-8 comes out as valid text.
  EXPECT_TRUE(is_valid_utf8(clean_holder_name("Ana\xff")));
}

TEST(ValidHolderId, LettersDigitsAndHyphensUpToTwentyFour) {
  struct Case {
    std::string id;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"maria", true},
      {"dan-2", true},
      {"-", true},
      {std::string(24, 'a'), true},
      {std::string(25, 'a'), false},
      {"", false},
      {"Maria", false},
      {"dan_2", false},
      {"dan 2", false},
      {"ană", false},
      {"a.b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_holder_id(c.id), c.valid) << c.id;
}

// ---- Records -----------------------------------------------------------------

TEST(SecondKeySettings, CanonicalTextAndReading) {
  const Settings s = sample_settings();
  EXPECT_EQ(canonical_json(settings_to_value(s)),
            R"({"currency":"EUR","holders":[{"id":"maria","name":"Maria Pop","role":"sister"},)"
            R"({"id":"dan-2","name":"Dan","role":""}],"kind":"halvion.korva.second-key-settings",)"
            R"("rules":{"new_payee":true,"pay_over":10000,"publish_or_send":false},"version":4,"wait_secs":1800})");
  auto back = settings_from_json_text(canonical_json(settings_to_value(s)));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, s);

  // `currency` and `role` may be left out; `pay_over` may be null.
  auto brief =
      settings_from_json_text(R"({"kind":"k","version":1,"holders":[{"id":"a","name":"A"}],)"
                              R"("rules":{"pay_over":null,"new_payee":false,"publish_or_send":true},"wait_secs":60})");
  ASSERT_TRUE(brief.has_value()) << brief.error().text();
  EXPECT_EQ(brief->currency, "EUR");
  EXPECT_EQ(brief->holders[0].role, "");
  EXPECT_FALSE(brief->rules.pay_over.has_value());

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {R"(["k"])", "invalid length 1, expected struct Settings with 6 elements"},
      {R"("k")", R"(invalid type: string "k", expected struct Settings)"},
      {R"({"kind":"k","version":1,"holders":[],"rules":{"new_payee":true,"publish_or_send":true}})",
       "missing field `wait_secs`"},
      {R"({"kind":"k","version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"k","kind":"k"})", "duplicate field `kind`"},
      {R"({"kind":"k","version":1,"holders":[["a"]]})", "invalid length 1, expected struct Holder with 3 elements"},
      {R"({"kind":"k","version":1,"holders":[],"rules":[1]})",
       "invalid length 1, expected struct Rules with 3 elements"},
      {R"({"kind":"k","version":1,"holders":[],"rules":{"new_payee":true}})", "missing field `publish_or_send`"},
  };
  for (const Case& c : cases) {
    auto r = settings_from_json_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(SecondKeyPending, Reading) {
  auto p = read_from_text<Pending>(R"({"ask_id":"A3","rule":"new_payee","first_ts":10,"deadline":70})", read_pending);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(*p, (Pending{"A3", "new_payee", 10, 70, std::nullopt}));
  auto arr = read_from_text<Pending>(R"(["A3","pay_over",10,70,"0123456789abcdef"])", read_pending);
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  EXPECT_EQ(arr->payee, "0123456789abcdef");
  EXPECT_EQ(canonical_json(pending_to_value(*p)),
            R"({"ask_id":"A3","deadline":70,"first_ts":10,"payee":null,"rule":"new_payee"})");
  EXPECT_EQ(read_from_text<Pending>(R"(["A3"])", read_pending).error().message,
            "invalid length 1, expected struct Pending with 5 elements");
  EXPECT_EQ(read_from_text<Pending>(R"({"ask_id":"A3","rule":"x","first_ts":1})", read_pending).error().message,
            "missing field `deadline`");
}

// ---- Versions ----------------------------------------------------------------

class SecondKeyLedgerTest : public ::testing::Test {
 protected:
  SecondKeyLedgerTest() {
    auto db = open_log_db(dir_ / "log.db");
    EXPECT_TRUE(db.has_value());
    ledger_ = std::move(*db);
  }

  void log(const char* body_json) {
    auto body = parse_json(body_json);
    ASSERT_TRUE(body.has_value());
    ASSERT_TRUE(append_log_entry(ledger_, "second_key", *body, 1).has_value());
  }

  testing::TempDir dir_;
  SqliteDb ledger_;
};

TEST_F(SecondKeyLedgerTest, VersionsRiseAboveFileAndLedger) {
  EXPECT_EQ(last_logged_second_key_version(ledger_), std::nullopt);
  EXPECT_EQ(next_second_key_version(nullptr, ledger_), 1u);

  log(R"({"step":"settings","version":5,"holders":1})");
  log(R"({"step":"settings","version":3})");
  log(R"({"step":"settings","version":"9"})");
  log(R"({"step":"settings","version":-12})");
  log(R"({"step":"settings","version":null,"holders":0})");
  log(R"({"step":"given","version":11})");
  ASSERT_TRUE(append_log_entry(ledger_, "config-change", *parse_json(R"({"step":"settings","version":12})"), 1));

  EXPECT_EQ(last_logged_second_key_version(ledger_), 5u);
  Settings three = sample_settings();
  three.version = 3;
  EXPECT_EQ(next_second_key_version(&three, ledger_), 6u);
  Settings eight = sample_settings();
  eight.version = 8;
  EXPECT_EQ(next_second_key_version(&eight, ledger_), 9u);
}

TEST(LastLoggedSecondKeyVersion, BodiesThatDoNotReadAreSkipped) {
  const std::vector<LogEntry> entries = {
      {1, 1, "second_key", "{not json", "", ""},
      {2, 1, "second_key", R"([1,2])", "", ""},
      {3, 1, "second_key", R"({"step":"settings","version":2})", "", ""},
  };
  EXPECT_EQ(last_logged_second_key_version(entries), 2u);
}

TEST_F(SecondKeyLedgerTest, EventsAreLoggedAndFailuresLeaveATrace) {
  Json body = Json::object();
  body.set("step", Json("settings"));
  body.set("version", Json(std::uint64_t{7}));
  log_second_key_event(ledger_, dir_.path(), body, 42);
  auto entries = read_all_log_entries(ledger_);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, "second_key");
  EXPECT_EQ((*entries)[0].ts, 42);
  EXPECT_EQ((*entries)[0].body, R"({"step":"settings","version":7})");

  ASSERT_TRUE(ledger_.exec("DROP TABLE log_entries").has_value());
  log_second_key_event(ledger_, dir_.path(), body, 43);  // nothing thrown, the loss noted
  EXPECT_EQ(last_logged_second_key_version(ledger_), std::nullopt);
  EXPECT_NE(testing::read_file(dir_ / "korvad.log").find("ledger append failed: kind second_key: Db("),
            std::string::npos);
}

// ---- Saving ------------------------------------------------------------------

TEST(SaveSecondKeySettings, WritesTheSignedEnvelopeCompact) {
  testing::TempDir dir;
  const OwnerKey key = test_key();
  auto doc = save_second_key_settings(sample_settings(), dir.path(), key);
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(doc->payload, canonical_json(settings_to_value(sample_settings())));
  EXPECT_EQ(doc->pubkey, key.public_key_hex());
  EXPECT_TRUE(check_signed_doc(*doc).has_value());
  EXPECT_EQ(testing::read_file(dir / "second_key.json"), signed_doc_write_compact(*doc));
  EXPECT_FALSE(std::filesystem::exists(dir / "second_key.json.tmp"));
}

TEST(SaveSecondKeySettings, FailureLeavesTheOldFile) {
  testing::TempDir dir;
  testing::write_file(dir / "second_key.json", "old");
  // The file cannot be written.
  fail_writes_for_tests(dir / "second_key.json", EISDIR);
  auto doc = save_second_key_settings(sample_settings(), dir.path(), test_key());
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(testing::read_file(dir / "second_key.json"), "old");

  auto missing = save_second_key_settings(sample_settings(), dir / "no-folder", test_key());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

// ---- Payee keys --------------------------------------------------------------

TEST(PayeeHash, SixteenHexOfTheLabelledNormalisedPayee) {
  EXPECT_EQ(kPayeeHashLabel.size(), 24u);
  EXPECT_EQ(payee_hash("acme ltd"), sha256_hex(std::string(kPayeeHashLabel) + "|acme ltd").substr(0, 16));
  EXPECT_EQ(payee_hash("  ACME Ltd\n"), payee_hash("acme ltd"));
  EXPECT_EQ(payee_hash("RO49AAAA1B31007593840000"), payee_hash("ro49aaaa1b31007593840000"));
  EXPECT_NE(payee_hash("acme  ltd"), payee_hash("acme ltd"));
  // Only ASCII letters are folded.
  EXPECT_NE(payee_hash("ȘTEFAN"), payee_hash("ștefan"));
  EXPECT_EQ(payee_hash("x").size(), 16u);
}

}  // namespace
}  // namespace korva
