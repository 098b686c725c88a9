/*
 * Each test gets its own temporary data folder with a fresh owner key, changes files in it, and
 * calls engine_open to see what comes back. Damage to the owner key, the signed rules, asks.db,
 * log.db or lineage.db must fail the opening with an exact text, compared through open_error.
 * Damage to the later stores must leave an open engine with that part empty or marked. Several
 * tests open the same folder more than once, so an earlier engine is closed first wherever its
 * files are read or altered from outside.
 */
#include "core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/model/signed_records.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rules_slip.hpp"
#include "core/policy/signed_rules.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;

class EngineOpenTest : public ::testing::Test {
 protected:
  // key_ is built from dir_.path(), so dir_ must stay declared before key_; members are
  // initialised in declaration order, not in the order written here.
  EngineOpenTest() : key_(build_data_folder(dir_.path())) {}

  std::filesystem::path path(std::string_view name) const { return dir_.path() / name; }

  // The opening's error text; empty when it opened.
  std::string open_error() {
    // The engine lives only inside this call, so its databases are closed again before the test
    // changes the next file.
    auto engine = engine_open(dir_.path());
    return engine ? std::string() : engine.error().text();
  }

  // Rules signed with the folder's own key whose payload is the given text.
  void sign_rules_payload(std::string_view payload) {
    // The signature over the payload is valid, so a refusal after this call comes from what the
    // payload says and not from the signing.
    write_file(path(kRulesSignedFile), signed_doc_write_compact(sign_canonical(key_, payload)));
  }

  // Replaces a database file by a folder of the same name, which SQLite
  // cannot open.
  void block_file(std::string_view name) {
    // The side files of SQLite go too, so nothing of the old database stays beside the folder.
    // Removing a file that does not exist is no error, so this also works before the first
    // opening.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::filesystem::remove(path(std::string(name) + suffix));
    }
    std::filesystem::create_directory(path(name));
  }

  // Reads the row through a connection of its own, past the engine, to show what is really on
  // disk.
  std::string stored_salt() {
    auto db = SqliteDb::open(path("lineage.db"));
    auto stmt = db->prepare("SELECT v FROM lineage_meta WHERE k='salt'");
    EXPECT_TRUE(stmt && stmt->step().value_or(false));
    return stmt->column_text(0).value_or("");
  }

  TempDir dir_;
  OwnerKey key_;
};

TEST_F(EngineOpenTest, FreshFolderCreatesItsStoresAndKeepsTheSaltOnTheNextOpening) {
  // Without this check the test for the same files further down could pass on stores that were
  // there before the opening.
  for (const char* name : {"asks.db", "lineage.db", "ledger.db"}) {
    ASSERT_FALSE(std::filesystem::exists(path(name))) << name;
  }
  std::array<std::uint8_t, 32> first_salt{};
  {
    // The engine ends with this block, so the salt is later read from a closed store. first_salt
    // is declared outside to outlive it.
    auto engine = engine_open(dir_.path());
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    EXPECT_EQ(engine->rules, korva::testing::rule_set_from_rows(korva::testing::default_rule_rows()));
    EXPECT_EQ(engine->data_dir, dir_.path());
    ASSERT_TRUE(engine->owner_key.has_value());
    EXPECT_EQ(engine->owner_key->public_key_hex(), key_.public_key_hex());
    EXPECT_TRUE(engine->spend.has_value());
    EXPECT_EQ(engine->passes.owner_pub, key_.public_key_hex());
    EXPECT_FALSE(engine->passes.tampered);
    EXPECT_FALSE(engine->passes.out_of_step);
    EXPECT_TRUE(engine->surface_tiers.low);
    EXPECT_FALSE(engine->surface_tiers.money_send);
    EXPECT_FALSE(engine->surface_tiers.irreversible_flagged);
    EXPECT_EQ(engine->asks.next_ask_number, 1);
    // The ledger is open and writable in its own tables.
    EXPECT_TRUE(append_log_entry(engine->log, "pause", Json::object(), 1).has_value());
    first_salt = engine->lineage.salt();
  }
  for (const char* name : {"asks.db", "lineage.db", "ledger.db"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(path(name))) << name;
  }
  const std::string salt = stored_salt();
  EXPECT_EQ(salt, hex_lower(first_salt));
  // The 32 salt bytes are stored as two hexadecimal digits each, which makes 64.
  EXPECT_EQ(salt.size(), 64u);

  auto again = engine_open(dir_.path());
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->lineage.salt(), first_salt);
  // Comparing the row as well shows that the second opening did not replace the salt on disk.
  EXPECT_EQ(stored_salt(), salt);
}

TEST_F(EngineOpenTest, BothSidesOfTheKeyComparisonAreTrimmed) {
  // Written with one line end here, then with blanks before and a carriage return, line feed and
  // tab after; neither may count as a different key.
  write_file(path(kOwnerPubFile), key_.public_key_hex() + "\n");
  EXPECT_EQ(open_error(), "");
  write_file(path(kOwnerPubFile), "  " + key_.public_key_hex() + "\r\n\t");
  EXPECT_EQ(open_error(), "");
}

TEST_F(EngineOpenTest, RulesSignedByAnotherKeyAreRefusedThoughTheirSignatureHolds) {
  const OwnerKey other = korva::testing::test_owner_key(0x07);
  // The owner files now name the other key while the rules are still signed by key_.
  korva::testing::write_owner_key(dir_.path(), other);
  EXPECT_EQ(open_error(), "rules not verified: signed by another key");

  // The same holds when the other key signed the rules and owner.pub names
  // the folder's own key.
  korva::testing::write_owner_key(dir_.path(), key_);
  // Takes away the rules signed by key_, so that the ones signed by the other key are the only
  // ones in the folder.
  std::filesystem::remove(path(kRulesSignedFile));
  korva::testing::write_signed_rules(dir_.path(), other, korva::testing::rule_set_from_rows({}));
  EXPECT_EQ(open_error(), "rules not verified: signed by another key");
}

TEST_F(EngineOpenTest, MissingFilesNameWhatCouldNotBeRead) {
  std::filesystem::remove(path(kRulesSignedFile));
  EXPECT_EQ(open_error(), "rules not verified: rules: No such file or directory");
  // Both files are missing now and the error names the owner key, so that file is read before the
  // rules.
  std::filesystem::remove(path(kOwnerPubFile));
  EXPECT_EQ(open_error(), "rules not verified: owner key: No such file or directory");
}

TEST_F(EngineOpenTest, RulesThatAreNotASignedDocumentGiveTheReadersMessage) {
  // Nothing at all, an object without a signature, a cut-off array and text after a complete
  // object. The expected message is taken from the parser itself, so the test pins the prefix and
  // not the parser's wording.
  for (const std::string text : {"", "{\"payload\":\"x\"}", "[1,2", "{} trailing"}) {
    write_file(path(kRulesSignedFile), text);
    EXPECT_EQ(open_error(), "rules not verified: " + signed_doc_from_str(text).error().text()) << text;
  }
}

TEST_F(EngineOpenTest, EachFailedCheckOfTheSignedRulesIsNamed) {
  const SignedDoc good = *read_signed_rules_file(dir_.path());
  auto payload = rule_set_payload_from_str(good.payload);
  ASSERT_TRUE(payload.has_value());

  SignedDoc bad_signature = good;
  // Swaps the last byte for one that surely differs, whichever it was, while the signature stays
  // that of the old payload.
  bad_signature.payload.back() = bad_signature.payload.back() == '}' ? ' ' : '}';
  write_file(path(kRulesSignedFile), signed_doc_write_compact(bad_signature));
  EXPECT_EQ(open_error(), "rules not verified: BadSignature");

  SignedDoc bad_hex = good;
  // The letter z is no hexadecimal digit, so the signature cannot even be decoded; this is told
  // apart from one that decodes but does not match.
  bad_hex.sig[0] = 'z';
  write_file(path(kRulesSignedFile), signed_doc_write_compact(bad_hex));
  EXPECT_EQ(open_error(), "rules not verified: BadHex");

  // Correctly signed and valid JSON, but without the other members of a rule set payload.
  sign_rules_payload("{\"version\":1}");
  EXPECT_EQ(open_error(), "rules not verified: BadPayload");

  RuleSetPayload wrong_slip = *payload;
  wrong_slip.slip += " and more";
  // The hash is taken again over the changed slip, so slip and hash agree and the refusal has to
  // come from another comparison than that one.
  wrong_slip.slip_hash = sha256_hex(wrong_slip.slip);
  sign_rules_payload(canonical_json(rule_set_payload_to_value(wrong_slip)));
  EXPECT_EQ(open_error(), "rules not verified: SlipMismatch");

  RuleSetPayload wrong_hash = *payload;
  // The reverse case: the slip is untouched and its hash alone is wrong.
  wrong_hash.slip_hash = std::string(64, '0');
  sign_rules_payload(canonical_json(rule_set_payload_to_value(wrong_hash)));
  EXPECT_EQ(open_error(), "rules not verified: SlipMismatch");
}

TEST_F(EngineOpenTest, KilledFlagStopsEverythingWhateverItHolds) {
  {
    auto engine = engine_open(dir_.path());
    ASSERT_TRUE(engine.has_value());
    EXPECT_FALSE(engine->rules.settings.kill_switch);
  }
  // An empty file is enough; the first opening showed the switch off under the same rules.
  write_file(path(kKilledFlagFile), "");
  auto engine = engine_open(dir_.path());
  ASSERT_TRUE(engine.has_value());
  EXPECT_TRUE(engine->rules.settings.kill_switch);
}

TEST_F(EngineOpenTest, TheThreeDatabasesFailTheOpeningAsIo) {
  // The blocked files pile up, and each new one takes over the error. With all three blocked
  // asks.db is named, and with two log.db, so the opening goes asks.db, log.db, lineage.db.
  block_file("lineage.db");
  EXPECT_EQ(open_error(), "io: LineageError(\"unable to open database file\")");
  block_file("log.db");
  EXPECT_EQ(open_error(), "io: Db(\"unable to open database file\")");
  block_file("asks.db");
  EXPECT_EQ(open_error(), "io: Db(SqliteFailure { code: 14, message: \"unable to open database file\" })");
}

TEST_F(EngineOpenTest, AStoredSaltThatIsNotSixtyFourHexDigitsFailsTheOpening) {
  // This opening creates lineage.db with its salt row, which the UPDATE below needs in order to
  // change anything.
  ASSERT_EQ(open_error(), "");
  {
    auto db = SqliteDb::open(path("lineage.db"));
    ASSERT_TRUE(db->exec("UPDATE lineage_meta SET v='abc' WHERE k='salt'").has_value());
  }
  const std::string error = open_error();
  EXPECT_TRUE(error.starts_with("io: LineageError(\"")) << error;
  EXPECT_NE(error.find("64 hexadecimal digits"), std::string::npos) << error;
}

TEST_F(EngineOpenTest, LaterStoresFallBackInsteadOfFailing) {
  // Three faults at once: engine->spend depends on ledger.db, while the log entries live in
  // log.db, whose failure would end the opening.
  block_file("ledger.db");
  write_file(path("pass-store.json"), "{}");
  std::filesystem::remove(path("owner.key"));
  auto engine = engine_open(dir_.path());
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  EXPECT_FALSE(engine->spend.has_value());
  EXPECT_TRUE(engine->passes.tampered);
  EXPECT_FALSE(engine->owner_key.has_value());
  // owner.pub is still in the folder, yet the passes have no owner key: theirs follows owner.key.
  EXPECT_EQ(engine->passes.owner_pub, "");
}

TEST_F(EngineOpenTest, AgentFilesAreCompactedAtOpening) {
  const std::string old_line = R"({"w":{"agent":"a","key":"/p/x.sh","root":"","ts":100}})";
  const std::string new_line = R"({"w":{"agent":"b","key":"/p/x.sh","root":"","ts":200}})";
  // Both valid lines name the same file and root, so the later one, at 200, replaces the one at
  // 100. The unreadable line between them is dropped.
  write_file(path("agent-files.jsonl"), old_line + "\n" + "garbage\n" + new_line + "\n");
  auto engine = engine_open(dir_.path());
  ASSERT_TRUE(engine.has_value());
  ASSERT_EQ(engine->agent_files.written.size(), 1u);
  EXPECT_EQ(engine->agent_files.written[0].agent, "b");
  EXPECT_EQ(read_file(path("agent-files.jsonl")), new_line + "\n");
}

// The pass store is held against the ledger's "pass" entries: a store whose
// counter is ahead of what the ledger recorded was rolled forward or
// forged, and is not trusted.
TEST_F(EngineOpenTest, PassStoreIsReconciledWithTheLedger) {
  struct Case {
    std::uint64_t logged_seq;
    bool out_of_step;
  };
  // The store's counter reads 5. With 4 logged the store is one ahead and out of step; with 5
  // logged the two agree.
  for (const Case& c : {Case{4, true}, Case{5, false}}) {
    // Each case builds a folder of its own, so the entry logged for the first cannot count for the
    // second.
    TempDir dir;
    const OwnerKey key = build_data_folder(dir.path());
    StoreFile file;
    file.meta = sign_pass_uses(key, 4, {});
    write_file(dir / "pass-store.json", store_file_json(file));
    {
      // The log is closed at the end of this block, before the engine opens the same file.
      auto log = open_log_db(dir / "log.db");
      ASSERT_TRUE(log.has_value());
      Json body = Json::object();
      body.set("event", "dial");
      body.set("dial", "draft");
      body.set("store_seq", c.logged_seq);
      ASSERT_TRUE(append_log_entry(*log, "pass", body, 10).has_value());
    }
    auto engine = engine_open(dir.path());
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->passes.seq, 5u);
    // The store's own signature holds in both cases, so being out of step is reported apart from
    // being tampered with.
    EXPECT_FALSE(engine->passes.tampered);
    EXPECT_EQ(engine->passes.out_of_step, c.out_of_step) << c.logged_seq;
  }
}

TEST_F(EngineOpenTest, HandleHoldsTheSameEngine) {
  auto handle = engine_open_handle(dir_.path());
  ASSERT_TRUE(handle.has_value());
  ASSERT_NE(handle->get(), nullptr);
  EXPECT_EQ((*handle)->data_dir, dir_.path());
  std::filesystem::remove(path(kOwnerPubFile));
  auto failed = engine_open_handle(dir_.path());
  ASSERT_FALSE(failed.has_value());
  // The error keeps its kind through the handle version, so callers can tell the causes apart
  // without reading the text.
  EXPECT_EQ(failed.error().kind(), EngineOpenError::Kind::RulesNotVerified);
}

}  // namespace
}  // namespace korva
