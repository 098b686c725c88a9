/*
 * Tests the pass store from its signed records on disk to its comparison with the ledger. Small
 * helpers sign passes, revocations and dial settings with a fixed key, and a fixture gives each
 * test its own folder, an owner key, a foreign key and an open ledger. Tests either write a
 * hand-built store file and load it, or make changes through the store's functions and then check
 * memory, file and ledger entries against each other. The reconcile tests first let file and
 * ledger drift apart, then load again and compare, because loading alone does not consult the
 * ledger.
 */
#include "core/engine/pass_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/files.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Fills the whole seed with one byte, so the same number gives the same key pair in every run and
// different numbers give keys that do not accept each other's signatures.
OwnerKey key_of(std::uint8_t fill) {
  ed25519::Seed seed{};
  seed.fill(fill);
  return owner_key_from_seed(seed);
}

// Fills in every field except `docs`, which stays empty. The creation time is a constant, so tests
// can spell out the exact text of entries and payloads derived from it.
Pass make_pass(std::string id, std::string agent = "mail-bot", std::int64_t expires_at = 2'000'000'000) {
  Pass p;
  p.id = std::move(id);
  p.agent_id = std::move(agent);
  p.sentence = "write follow-up drafts until the afternoon";
  p.pack = "followups";
  p.created = 1'700'000'000;
  p.expires_at = expires_at;
  p.does_alone = {{"gmail", "draft.create"}, {"*", "read"}};
  p.asks_first = {{"gmail", "message.send"}};
  p.never = {{"*", "payment"}};
  p.values = {"ana@example.com"};
  p.max_uses = 3;
  return p;
}

// Signs the canonical text, the same form a stored payload has, so the result can go straight into
// a store file without passing through add_pass or the ledger.
SignedDoc sign_pass(const OwnerKey& key, const Pass& pass) { return sign_canonical(key, pass_record_json(pass)); }
// The id is not checked against any pass, which lets a test store a revocation for a pass that
// does not exist.
SignedDoc sign_revocation(const OwnerKey& key, std::string id, std::int64_t ts) {
  return sign_canonical(key, revocation_record_json({std::move(id), ts}));
}
// Takes free text instead of a Dial, so a test can sign settings with odd spacing, capitals or a
// name that no dial has.
SignedDoc sign_dial(const OwnerKey& key, std::string text) {
  return sign_canonical(key, dial_record_json({std::move(text), 1'700'000'000}));
}

// Reads the decoded view, not the documents in `file`, so a pass whose document failed its check
// does not appear here. File order is kept.
std::vector<std::string> ids_of(const PassStore& store) {
  std::vector<std::string> ids;
  for (const Pass& p : store.passes) ids.push_back(p.id);
  return ids;
}

// Shared ground for tests that need files or a ledger. Documents signed by `owner_` must count,
// and those signed by `other_` must be refused, since load() passes only the owner's public half
// to the store.
class PassStoreTest : public ::testing::Test {
 protected:
  // EXPECT is used because a fatal gtest assertion returns from the enclosing function, which a
  // constructor does not allow.
  PassStoreTest() : owner_(key_of(7)), other_(key_of(9)) {
    auto db = open_log_db(dir_ / "log.db");
    EXPECT_TRUE(db.has_value());
    ledger_ = std::move(*db);
  }

  std::filesystem::path store_path() const { return dir_ / std::string(kPassStoreFile); }

  // Writes the file directly, without a ledger entry, new counters or a decode. This is how tests
  // produce files that the store's own change functions would not leave behind.
  void write_store(const StoreFile& file) { testing::write_file(store_path(), store_file_json(file)); }

  // Builds a fresh store from disk each time, so comparing it with a store still held in memory
  // shows what was really saved.
  PassStore load() { return load_pass_store(dir_.path(), owner_.public_key_hex()); }

  // The (event, body) of every "pass" entry of the ledger, in order.
  std::vector<std::string> pass_entries() {
    std::vector<std::string> out;
    auto entries = read_all_log_entries(ledger_);
    EXPECT_TRUE(entries.has_value());
    for (const LogEntry& e : *entries) {
      // Only the bodies are kept, as the exact stored text, so expectations also pin the order of
      // the JSON members.
      if (e.kind == kPassLogKind) out.push_back(e.body);
    }
    return out;
  }

  // Declared first so that it is destroyed last: the database behind `ledger_` lies in this folder
  // and has to be closed before the folder goes.
  testing::TempDir dir_;
  OwnerKey owner_;
  OwnerKey other_;
  SqliteDb ledger_;
};

// ---- The dial ----------------------------------------------------------------

TEST(DialFromText, TrimsFoldsAndFallsBackToWatch) {
  struct Case {
    std::string_view text;
    Dial dial;
  };
  // Only blanks at the ends are trimmed: "  AUTOPILOT \n" becomes "autopilot" and matches, while
  // the blank inside "auto pilot" stays and the text falls back to Watch. An unknown name must
  // never give more autonomy than the most careful dial.
  const Case cases[] = {
      {"draft", Dial::Draft},
      {"do_with_undo", Dial::DoWithUndo},
      {"autopilot_within_budget", Dial::AutopilotWithinBudget},
      {"autopilot", Dial::AutopilotWithinBudget},
      {"  AUTOPILOT \n", Dial::AutopilotWithinBudget},
      {"Do_With_Undo", Dial::DoWithUndo},
      {"watch", Dial::Watch},
      {"", Dial::Watch},
      {"full-auto", Dial::Watch},
      {"auto pilot", Dial::Watch},
  };
  for (const Case& c : cases) EXPECT_EQ(dial_from_text(c.text), c.dial) << "text: " << c.text;
  EXPECT_EQ(dial_name(Dial::AutopilotWithinBudget), "autopilot_within_budget");
  EXPECT_EQ(dial_name(Dial::Watch), "watch");
}

TEST(PassAdminErrorCode, NamesEveryVariant) {
  EXPECT_EQ(pass_admin_error_code(PassAdminError::not_allowed()), "not_allowed");
  EXPECT_EQ(pass_admin_error_code(PassAdminError::no_pack()), "no_pack");
  EXPECT_EQ(pass_admin_error_code(PassAdminError::expiry_invalid()), "expiry_invalid");
  EXPECT_EQ(pass_admin_error_code(PassAdminError::unknown()), "unknown");
  const PassAdminError io = PassAdminError::io("Permission denied");
  EXPECT_EQ(pass_admin_error_code(io), "io");
  EXPECT_EQ(io.message(), "Permission denied");
  // The code is the position in the Kind enum, so inserting or reordering kinds changes the
  // numbers: NoPack is 1 and Io is 4.
  EXPECT_EQ(io.code(), 4);
  EXPECT_EQ(PassAdminError::no_pack().code(), 1);
}

// ---- Records -----------------------------------------------------------------

TEST(PassRecords, NewIdsCarryTheTimeAndEightHexDigits) {
  const std::string id = new_pass_id(1'700'000'000);
  // The prefix is 5 characters for "pass-", 10 for the time and 1 for the dash, 16 in all. The
  // random part therefore starts at index 16, which the substr below relies on.
  ASSERT_EQ(id.size(), std::string("pass-1700000000-").size() + 8);
  EXPECT_TRUE(id.starts_with("pass-1700000000-"));
  EXPECT_TRUE(is_hex8(id.substr(16)));
  // A negative time keeps its own minus sign after the dash of the prefix, hence the two dashes in
  // a row.
  EXPECT_TRUE(new_pass_id(-5).starts_with("pass--5-"));
  // Two passes made in the same second get different ids.
  std::set<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.insert(new_pass_id(1));
  // Asks only for more than one distinct id, not for 16. A chance collision between two random
  // 32-bit numbers then cannot fail the test.
  EXPECT_GT(ids.size(), 1u);
}

TEST(PassRecords, PassRoundTripsThroughItsCanonicalText) {
  Pass p = make_pass("pass-1700000000-0a1b2c3d");
  p.docs = {"1AbCdEfGhIjK"};
  // Members are sorted by name at every level, so `agent_id` comes first and `op` stands before
  // `service`. The signature covers this exact text, so a change in the order would change what
  // gets signed.
  const std::string text = pass_record_json(p);
  EXPECT_THAT(
      text, ::testing::StartsWith(R"({"agent_id":"mail-bot","asks_first":[{"op":"message.send","service":"gmail"}],)"));
  auto back = read_from_text<Pass>(text, read_pass);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, p);
}

TEST(PassRecords, ReadingForms) {
  // The array form in declared order; `docs` may be left out.
  auto arr = read_from_text<Pass>(R"(["p1","a","s","followups",1,2,[["*","read"]],[],[],["x"],5])", read_pass);
  ASSERT_TRUE(arr.has_value()) << arr.error().text();
  EXPECT_EQ(arr->does_alone, (std::vector<PassOp>{{"*", "read"}}));
  // The array holds 11 of the 12 fields. The last value, 5, lands in `max_uses`, and `docs` stays
  // empty instead of raising a length error.
  EXPECT_THAT(arr->docs, IsEmpty());
  EXPECT_EQ(arr->max_uses, 5u);

  struct Case {
    std::string_view text;
    std::string message;
  };
  // The checks below pick rows by index because the reader differs: rows 0 and 1 are read as a
  // Pass, rows 2 to 4 as a Revocation. A row inserted in the middle shifts the others onto the
  // wrong reader.
  const std::vector<Case> cases = {
      {R"(["p1","a"])", "invalid length 2, expected struct Pass with 12 elements"},
      {R"("p1")", R"(invalid type: string "p1", expected struct Pass)"},
      {R"({"pass_id":"p","ts":1,"ts":2})", "duplicate field `ts`"},
      {R"(["p"])", "invalid length 1, expected struct Revocation with 2 elements"},
      {R"(7)", "invalid type: integer `7`, expected struct Revocation"},
  };
  EXPECT_EQ(read_from_text<Pass>(cases[0].text, read_pass).error().message, cases[0].message);
  EXPECT_EQ(read_from_text<Pass>(cases[1].text, read_pass).error().message, cases[1].message);
  EXPECT_EQ(read_from_text<Revocation>(cases[2].text, read_revocation).error().message, cases[2].message);
  EXPECT_EQ(read_from_text<Revocation>(cases[3].text, read_revocation).error().message, cases[3].message);
  EXPECT_EQ(read_from_text<Revocation>(cases[4].text, read_revocation).error().message, cases[4].message);

  EXPECT_EQ(read_from_text<DialSetting>(R"(["draft"])", read_dial_setting).error().message,
            "invalid length 1, expected struct DialSetting with 2 elements");
  EXPECT_EQ(read_from_text<Meta>(R"([1])", read_meta).error().message,
            "invalid length 1, expected struct Meta with 2 elements");
  EXPECT_EQ(read_from_text<Meta>(R"({"seq":1,"uses":[]})", read_meta).error().message,
            "invalid type: sequence, expected a map");
  // 4294967296 is 2^32, one more than a 32-bit count can hold. The reader refuses it instead of
  // wrapping it to 0, which would hand the agent a fresh use budget.
  EXPECT_EQ(read_from_text<Meta>(R"({"seq":1,"uses":{"a":4294967296}})", read_meta).error().message,
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(store_file_from_json_text(R"([[],[],null])").error().message,
            "invalid length 3, expected struct StoreFile with 4 elements");
  EXPECT_EQ(store_file_from_json_text(R"(true)").error().message,
            "invalid type: boolean `true`, expected struct StoreFile");

  // Members may come in any order and an unknown one is skipped.
  auto meta = read_from_text<Meta>(R"({"uses":{"bot":2},"seq":9,"extra":true})", read_meta);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->seq, 9u);
  EXPECT_EQ(meta->uses.at("bot"), 2u);
}

TEST(PassRecords, StoreFileIsPrettyInDeclaredOrder) {
  const OwnerKey key = key_of(7);
  StoreFile file;
  file.passes.push_back(sign_pass(key, make_pass("p1")));
  const std::string text = store_file_json(file);
  const auto passes = text.find("\"passes\": [");
  const auto revocations = text.find("\"revocations\": []");
  const auto dial = text.find("\"dial\": null");
  const auto meta = text.find("\"meta\": null");
  // These checks must come before the comparisons: npos is the largest value, so a missing last
  // member would otherwise pass as standing after all the others.
  ASSERT_NE(passes, std::string::npos);
  ASSERT_NE(revocations, std::string::npos);
  ASSERT_NE(dial, std::string::npos);
  ASSERT_NE(meta, std::string::npos);
  EXPECT_LT(passes, revocations);
  EXPECT_LT(revocations, dial);
  EXPECT_LT(dial, meta);
  // Envelopes keep payload, sig, pubkey in that order on disk.
  EXPECT_LT(text.find("\"payload\""), text.find("\"sig\""));
  EXPECT_LT(text.find("\"sig\""), text.find("\"pubkey\""));
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"passes\": [\n    {\n      \"payload\": "));

  auto back = store_file_from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, file);
}

// ---- Loading and decoding ----------------------------------------------------

TEST_F(PassStoreTest, LoadingTable) {
  // Both passes are well formed, so in the rows below only the signing key or a later edit decides
  // whether one counts.
  const Pass good = make_pass("pass-good");
  const Pass other = make_pass("pass-other");
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::vector<std::string> passes;
    // The dial expected when the file has no dial document depends on the rest of the file: Watch
    // as soon as it holds a pass or revocation document, even one that fails its check, and Draft
    // when it holds neither. A dial document that is present but fails its check also gives Watch.
    Dial dial;
    std::uint64_t seq;
    bool tampered;
  };
  // A generic lambda, because each row passes a lambda of its own type. It returns an optional to
  // match the `text` field, where an empty optional means that no file is written.
  auto file_text = [&](auto fill) {
    StoreFile f;
    fill(f);
    return std::optional<std::string>(store_file_json(f));
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, {}, Dial::Draft, 0, false},
      {"empty lists, no dial, no meta", std::string(R"({"passes":[],"revocations":[]})"), {}, Dial::Draft, 0, false},
      {"good pass, no meta, no dial",
       file_text([&](StoreFile& f) { f.passes.push_back(sign_pass(owner_, good)); }),
       {"pass-good"},
       Dial::Watch,
       0,
       false},
      {"revocation only, no dial",
       file_text([&](StoreFile& f) { f.revocations.push_back(sign_revocation(owner_, "x", 1)); }),
       {},
       Dial::Watch,
       0,
       false},
      {"dial in capitals with blanks",
       file_text([&](StoreFile& f) { f.dial = sign_dial(owner_, "  AUTOPILOT  "); }),
       {},
       Dial::AutopilotWithinBudget,
       0,
       false},
      {"dial naming no dial",
       file_text([&](StoreFile& f) { f.dial = sign_dial(owner_, "turbo"); }),
       {},
       Dial::Watch,
       0,
       false},
      {"pass signed by another key",
       file_text([&](StoreFile& f) {
         // The foreign document stands first to show that decoding goes on after a failure: the
         // owner's pass behind it still appears, though the store is marked tampered.
         f.passes.push_back(sign_pass(other_, other));
         f.passes.push_back(sign_pass(owner_, good));
         f.dial = sign_dial(owner_, "draft");
       }),
       {"pass-good"},
       Dial::Draft,
       0,
       true},
      {"pass whose payload was edited",
       file_text([&](StoreFile& f) {
         // The signature is kept while the payload changes under it. The new name has the same 8
         // characters and the text still reads as a pass, so the signature check is what refuses
         // it.
         SignedDoc d = sign_pass(owner_, good);
         d.payload.replace(d.payload.find("mail-bot"), 8, "evil-bot");
         f.passes.push_back(d);
       }),
       {},
       Dial::Watch,
       0,
       true},
      {"payload that is not a pass",
       file_text([&](StoreFile& f) { f.passes.push_back(sign_canonical(owner_, R"({"id":"p"})")); }),
       {},
       Dial::Watch,
       0,
       true},
      {"dial signed by another key",
       file_text([&](StoreFile& f) { f.dial = sign_dial(other_, "autopilot"); }),
       {},
       Dial::Watch,
       0,
       true},
      {"meta counts",
       file_text([&](StoreFile& f) {
         // sign_pass_uses takes the current seq and signs the next one, so passing 4 gives the seq
         // of 5 expected below.
         f.meta = sign_pass_uses(owner_, 4, {{"mail-bot", 2}});
         f.dial = sign_dial(owner_, "do_with_undo");
       }),
       {},
       Dial::DoWithUndo,
       5,
       false},
      {"meta signed by another key",
       file_text([&](StoreFile& f) { f.meta = sign_pass_uses(other_, 4, {}); }),
       {},
       Dial::Draft,
       0,
       true},
      {"not JSON", std::string("{ this is not json"), {}, Dial::Draft, 0, true},
      {"JSON but no store file", std::string(R"({"passes":[]})"), {}, Dial::Draft, 0, true},
      {"array form", std::string("[[],[],null,null]"), {}, Dial::Draft, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one folder, so the file of the previous row has to go before a row without
    // text can stand for a missing file. Removing a file that is not there is no error.
    std::filesystem::remove(store_path());
    if (c.text) testing::write_file(store_path(), *c.text);
    const PassStore store = load();
    EXPECT_EQ(ids_of(store), c.passes);
    EXPECT_EQ(store.dial, c.dial);
    EXPECT_EQ(store.seq, c.seq);
    EXPECT_EQ(store.tampered, c.tampered);
    // Out of step is a finding of the comparison with the ledger, which loading does not make, so
    // it stays false even for tampered files.
    EXPECT_FALSE(store.out_of_step);
  }
}

TEST_F(PassStoreTest, MetaGivesUsesAndRevocationsNeedNoPass) {
  StoreFile f;
  f.passes.push_back(sign_pass(owner_, make_pass("p1")));
  f.revocations.push_back(sign_revocation(owner_, "p1", 5));
  f.revocations.push_back(sign_revocation(owner_, "no-such-pass", 6));
  // The signed seq is 1 + 1 = 2, and the use counts are taken over as given, also for an agent
  // such as `ads-bot` that has no pass.
  f.meta = sign_pass_uses(owner_, 1, {{"mail-bot", 3}, {"ads-bot", 1}});
  write_store(f);
  const PassStore store = load();
  EXPECT_FALSE(store.tampered);
  EXPECT_THAT(store.revoked, UnorderedElementsAre("p1", "no-such-pass"));
  EXPECT_EQ(store.seq, 2u);
  EXPECT_EQ(store.uses, (std::map<std::string, std::uint32_t>{{"ads-bot", 1}, {"mail-bot", 3}}));
}

TEST_F(PassStoreTest, WithoutOwnerKeyNoDocumentCounts) {
  StoreFile f;
  f.passes.push_back(sign_pass(owner_, make_pass("p1")));
  f.dial = sign_dial(owner_, "autopilot");
  write_store(f);
  // An empty owner key matches no document, so even correctly signed ones fail. The pass is
  // dropped, the store is tampered and the dial falls to Watch although the file asks for
  // autopilot.
  const PassStore store = load_pass_store(dir_.path(), "");
  EXPECT_THAT(store.passes, IsEmpty());
  EXPECT_TRUE(store.tampered);
  EXPECT_EQ(store.dial, Dial::Watch);
}

TEST_F(PassStoreTest, DecodeNeverClearsTampered) {
  PassStore store = load();
  // The folder holds no store file, so decoding finds nothing wrong by itself. The flag can stay
  // true only because decoding leaves an earlier finding in place.
  store.tampered = true;
  pass_store_decode(store);
  EXPECT_TRUE(store.tampered);
}

TEST_F(PassStoreTest, UnreadableFileIsTampered) {
  // A folder where the file should be cannot be read as a file.
  std::filesystem::create_directory(store_path());
  const PassStore store = load();
  EXPECT_TRUE(store.tampered);
  EXPECT_THAT(store.passes, IsEmpty());
}

// ---- Saving ------------------------------------------------------------------

TEST_F(PassStoreTest, SaveWritesWholeFileThatLoadsBack) {
  PassStore store = load();
  // Changes only the documents, not the decoded `passes`. Saving writes `file`, so the pass shows
  // up in the view once the file is loaded again.
  store.file.passes.push_back(sign_pass(owner_, make_pass("p1")));
  store.file.dial = sign_dial(owner_, "draft");
  ASSERT_TRUE(save_pass_store(store).has_value());
  EXPECT_EQ(testing::read_file(store_path()), store_file_json(store.file));
  // The temporary sibling was renamed over the real file, so none is left after a successful save.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pass-store.json.tmp"));
  const PassStore back = load();
  EXPECT_EQ(ids_of(back), std::vector<std::string>{"p1"});
  EXPECT_FALSE(back.tampered);
}

TEST_F(PassStoreTest, SaveWithoutDataFolderSucceedsAndWritesNothing) {
  PassStore store = load_pass_store(std::nullopt, owner_.public_key_hex());
  // The store is still empty, so the id is refused before anything is logged or changed.
  ASSERT_TRUE(revoke_pass(store, ledger_, &owner_, "none", 1).error() == "unknown");
  auto outcome = add_pass(store, ledger_, owner_, make_pass("p1"));
  EXPECT_TRUE(outcome.logged);
  EXPECT_TRUE(outcome.saved.has_value());
  // The view is rebuilt from the documents in memory on each change, so passes and revocations
  // take effect without any file.
  EXPECT_EQ(ids_of(store), std::vector<std::string>{"p1"});
  EXPECT_TRUE(revoke_pass(store, ledger_, &owner_, "p1", 10).has_value());
  EXPECT_TRUE(store.revoked.contains("p1"));
  EXPECT_FALSE(std::filesystem::exists(store_path()));
}

TEST_F(PassStoreTest, SaveFailureIsIoWithTheSystemText) {
  // Saving does not create the data folder, so writing there fails with the system's text for a
  // missing path.
  PassStore store = load_pass_store(dir_ / "missing-folder", owner_.public_key_hex());
  auto saved = save_pass_store(store);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(pass_admin_error_code(saved.error()), "io");
  EXPECT_EQ(saved.error().message(), "No such file or directory");
}

// ---- Changes -----------------------------------------------------------------

TEST_F(PassStoreTest, FirstPassStoresDraftDialWithoutLedgerEntry) {
  PassStore store = load();
  const Pass pass = make_pass("pass-1700000000-00c0ffee");
  auto outcome = add_pass(store, ledger_, owner_, pass);
  EXPECT_TRUE(outcome.logged);
  ASSERT_TRUE(outcome.saved.has_value());

  EXPECT_EQ(store.seq, 1u);
  EXPECT_EQ(store.dial, Dial::Draft);
  ASSERT_TRUE(store.file.dial.has_value());
  // The timestamp is the pass's `created`, not the clock, which makes the payload predictable.
  // Without this stored setting the new pass would drop the dial to Watch.
  EXPECT_EQ(store.file.dial->payload, R"({"dial":"draft","ts":1700000000})");
  EXPECT_THAT(pass_entries(),
              ElementsAre(R"({"event":"pass.created","pass_id":"pass-1700000000-00c0ffee","store_seq":1})"));

  const PassStore back = load();
  // Compares whole passes, so a field lost anywhere between signing, saving and reading back would
  // show.
  EXPECT_EQ(back.passes, std::vector<Pass>{pass});
  EXPECT_EQ(back.dial, Dial::Draft);
  EXPECT_EQ(back.seq, 1u);
  EXPECT_FALSE(back.tampered);

  // A second pass keeps the dial document the person may have changed.
  ASSERT_TRUE(set_pass_dial(store, ledger_, owner_, Dial::DoWithUndo, 1'700'000'100).saved.has_value());
  add_pass(store, ledger_, owner_, make_pass("p2"));
  EXPECT_EQ(store.dial, Dial::DoWithUndo);
  // One step each for the first pass, the dial and the second pass. The draft dial stored along
  // with the first pass took no step of its own.
  EXPECT_EQ(store.seq, 3u);
}

TEST_F(PassStoreTest, DialAndUseCountsAreLoggedWithTheComingSeq) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  auto dial = set_pass_dial(store, ledger_, owner_, Dial::AutopilotWithinBudget, 1'700'000'200);
  EXPECT_TRUE(dial.logged);
  EXPECT_EQ(store.dial, Dial::AutopilotWithinBudget);
  auto first = count_pass_use(store, ledger_, owner_, "mail-bot", 1'700'000'300);
  auto second = count_pass_use(store, ledger_, owner_, "mail-bot", 1'700'000'400);
  EXPECT_TRUE(first.logged && second.logged);
  EXPECT_EQ(store.uses.at("mail-bot"), 2u);
  // Each of the four changes raises seq by one, and its entry carries the value seq has after the
  // change. An entry with the old seq would make the file look ahead of the ledger at the next
  // opening.
  EXPECT_EQ(store.seq, 4u);
  EXPECT_THAT(pass_entries(),
              ElementsAre(R"({"event":"pass.created","pass_id":"p1","store_seq":1})",
                          R"({"dial":"autopilot_within_budget","event":"dial","pass_id":"","store_seq":2})",
                          R"({"agent":"mail-bot","event":"pass.uses","n":1,"pass_id":"","store_seq":3})",
                          R"({"agent":"mail-bot","event":"pass.uses","n":2,"pass_id":"","store_seq":4})"));

  const PassStore back = load();
  EXPECT_EQ(back.seq, 4u);
  EXPECT_EQ(back.uses.at("mail-bot"), 2u);
  EXPECT_EQ(back.dial, Dial::AutopilotWithinBudget);
}

TEST_F(PassStoreTest, RevokePass) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));

  // The pass exists, so only the missing key can be the reason for refusal. The next line has the
  // key but an unknown id.
  EXPECT_EQ(revoke_pass(store, ledger_, nullptr, "p1", 100).error(), "no_owner_key");
  EXPECT_EQ(revoke_pass(store, ledger_, &owner_, "p9", 100).error(), "unknown");
  EXPECT_EQ(store.seq, 1u) << "refusals change nothing";

  ASSERT_TRUE(revoke_pass(store, ledger_, &owner_, "p1", 100).has_value());
  EXPECT_TRUE(store.revoked.contains("p1"));
  EXPECT_EQ(store.seq, 2u);
  EXPECT_EQ(pass_entries().back(), R"({"event":"pass.revoked","pass_id":"p1","store_seq":2})");

  // Revoking again appends a second revocation.
  ASSERT_TRUE(revoke_pass(store, ledger_, &owner_, "p1", 101).has_value());
  // The view keeps one id in its set while the file gains a document for each call, and seq rises
  // for both, which gives the 3 checked below.
  EXPECT_EQ(store.file.revocations.size(), 2u);

  const PassStore back = load();
  EXPECT_TRUE(back.revoked.contains("p1"));
  EXPECT_EQ(back.seq, 3u);
  EXPECT_FALSE(back.tampered);
}

TEST_F(PassStoreTest, RevokeWithLedgerUnavailableStillSaves) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  // Without its table the ledger refuses every append while the connection itself stays open.
  ASSERT_TRUE(ledger_.exec("DROP TABLE log_entries").has_value());

  // Revoking goes ahead without its ledger entry, unlike adding a pass or setting the dial, which
  // then store nothing. A person must be able to stop an agent even when the ledger fails.
  EXPECT_EQ(revoke_pass(store, ledger_, &owner_, "p1", 100).error(), "revoked_but_not_logged");
  const PassStore back = load();
  EXPECT_TRUE(back.revoked.contains("p1"));
  EXPECT_EQ(back.seq, 2u);
  // The lost entry leaves a trace in the service's log.
  EXPECT_THAT(testing::read_file(dir_ / "korvad.log"), ::testing::HasSubstr("ledger append failed: kind pass"));
}

TEST_F(PassStoreTest, RevokeReportsSaveFailureBeforeLedgerFailure) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  // The file cannot be written.
  fail_writes_for_tests(dir_ / "pass-store.json", EISDIR);
  // Now both the append and the save fail, so the result shows which of the two is reported.
  ASSERT_TRUE(ledger_.exec("DROP TABLE log_entries").has_value());
  EXPECT_EQ(revoke_pass(store, ledger_, &owner_, "p1", 100).error(), "io");
  // The change is held in memory all the same.
  EXPECT_TRUE(store.revoked.contains("p1"));
}

TEST_F(PassStoreTest, LedgerEntryIsWrittenEvenWhenTheFileCannotBe) {
  PassStore store = load();
  fail_writes_for_tests(dir_ / "pass-store.json", EISDIR);
  auto outcome = add_pass(store, ledger_, owner_, make_pass("p1"));
  // The append comes before the save, so a failed save leaves an entry without a matching file.
  // The comparison at opening can cope with a file behind the ledger, but not with one ahead of
  // it.
  EXPECT_TRUE(outcome.logged);
  ASSERT_FALSE(outcome.saved.has_value());
  EXPECT_EQ(pass_admin_error_code(outcome.saved.error()), "io");
  EXPECT_EQ(pass_entries().size(), 1u);
}

TEST_F(PassStoreTest, UseCountStopsAtTheTop) {
  PassStore store = load();
  // At 4294967295 one more would wrap to 0 and give the agent its whole budget back, so the count
  // has to stay at the top.
  store.uses["bot"] = std::numeric_limits<std::uint32_t>::max();
  count_pass_use(store, ledger_, owner_, "bot", 1);
  EXPECT_EQ(store.uses.at("bot"), std::numeric_limits<std::uint32_t>::max());
}

// ---- Comparing with the ledger -----------------------------------------------

class PassReconcileTest : public PassStoreTest {
 protected:
  std::vector<LogEntry> ledger_entries() {
    auto entries = read_all_log_entries(ledger_);
    EXPECT_TRUE(entries.has_value());
    return *entries;
  }

  // Repeats what happens at opening: a new store is read from disk, then compared with every
  // ledger entry. The entries are held in a local because the comparison takes only a span over
  // them.
  PassStore reload_and_reconcile() {
    PassStore store = load();
    const std::vector<LogEntry> entries = ledger_entries();
    pass_store_reconcile(store, entries);
    return store;
  }
};

TEST_F(PassReconcileTest, StoreInStepWithTheLedger) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  revoke_pass(store, ledger_, &owner_, "p1", 5);
  const PassStore back = reload_and_reconcile();
  EXPECT_FALSE(back.out_of_step);
  EXPECT_TRUE(back.revoked.contains("p1"));
}

// No entries and a seq of 0 agree with each other, so a first start is not mistaken for a
// mismatch.
TEST_F(PassReconcileTest, EmptyStoreAndEmptyLedgerAreInStep) { EXPECT_FALSE(reload_and_reconcile().out_of_step); }

TEST_F(PassReconcileTest, RolledBackFileTakesWhatTheLedgerKnows) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  // This copy has seq 1 and knows the pass and the draft dial. The four changes that follow take
  // the ledger to store_seq 5.
  const std::string old_file = testing::read_file(store_path());
  revoke_pass(store, ledger_, &owner_, "p1", 5);
  set_pass_dial(store, ledger_, owner_, Dial::Watch, 6);
  count_pass_use(store, ledger_, owner_, "mail-bot", 7);
  count_pass_use(store, ledger_, owner_, "mail-bot", 8);

  // An older copy put back behind the ledger's back.
  testing::write_file(store_path(), old_file);
  const PassStore back = reload_and_reconcile();
  EXPECT_FALSE(back.out_of_step);
  // The seq stays at the file's 1 although the ledger has reached 5. Only the revocation, the last
  // dial and the higher use count are taken over, and being behind does not count as out of step.
  EXPECT_EQ(back.seq, 1u);
  EXPECT_TRUE(back.revoked.contains("p1"));
  EXPECT_EQ(back.dial, Dial::Watch);
  EXPECT_EQ(back.uses.at("mail-bot"), 2u);
  EXPECT_EQ(testing::read_file(store_path()), old_file) << "nothing is written back";
}

TEST_F(PassReconcileTest, StoreAheadOfTheLedgerIsOutOfStep) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  // Counters the ledger never saw being raised.
  store.file.meta = sign_pass_uses(owner_, 5, {});
  write_store(store.file);
  const PassStore back = reload_and_reconcile();
  EXPECT_TRUE(back.out_of_step);
  EXPECT_FALSE(back.tampered);
}

TEST_F(PassReconcileTest, PassNeverLoggedAsCreatedIsOutOfStep) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  store.file.passes.push_back(sign_pass(owner_, make_pass("p-smuggled")));
  write_store(store.file);
  const PassStore back = reload_and_reconcile();
  // File and ledger agree on seq 1, so the counter check passes. The pass is noticed because the
  // ledger records changes but has no "pass.created" entry for its id.
  EXPECT_EQ(back.seq, 1u);
  EXPECT_TRUE(back.out_of_step);
}

TEST_F(PassReconcileTest, CountersWithAnEmptyLedgerAreOutOfStep) {
  StoreFile f;
  // The signed seq is 0 + 1 = 1, and any value above 0 is too high for a ledger without "pass"
  // entries.
  f.meta = sign_pass_uses(owner_, 0, {});
  write_store(f);
  EXPECT_TRUE(reload_and_reconcile().out_of_step);
}

TEST_F(PassReconcileTest, TamperedStoreIsLeftAlone) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  revoke_pass(store, ledger_, &owner_, "p1", 5);
  StoreFile f;
  f.passes.push_back(sign_pass(other_, make_pass("p2")));
  write_store(f);
  const PassStore back = reload_and_reconcile();
  EXPECT_TRUE(back.tampered);
  EXPECT_FALSE(back.out_of_step);
  // The ledger does hold this revocation, but nothing is merged into a tampered store, since no
  // pass in it acts anyway.
  EXPECT_FALSE(back.revoked.contains("p1"));
}

TEST_F(PassReconcileTest, UnreadableBodiesAndOtherKindsAreSkipped) {
  LogEntry noise{1, 1, "pass", "not json", "", ""};
  // The body would revoke p1 if it were read. Its kind is not "pass", so it must be passed over
  // before its content counts.
  LogEntry other_kind{2, 1, "decision", R"({"event":"pass.revoked","pass_id":"p1","store_seq":9})", "", ""};
  PassStore store = load();
  const std::vector<LogEntry> entries = {noise, other_kind};
  pass_store_reconcile(store, entries);
  EXPECT_FALSE(store.out_of_step);
  EXPECT_FALSE(store.revoked.contains("p1"));
}

TEST_F(PassReconcileTest, ReadingTheLedgerItselfComesToTheSameStore) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  const std::string old_file = testing::read_file(store_path());
  revoke_pass(store, ledger_, &owner_, "p1", 5);
  set_pass_dial(store, ledger_, owner_, Dial::Watch, 6);
  count_pass_use(store, ledger_, owner_, "mail-bot", 7);
  // Another entry of a foreign kind, which both ways of reading the ledger have to skip.
  ASSERT_TRUE(append_log_entry(ledger_, "decision", Json(Json::Object{{"event", Json("pass.revoked")}}), 8));
  testing::write_file(store_path(), old_file);

  // Both stores start from the same rolled-back file, and comparing does not write to it, so any
  // difference can come only from how the entries were read.
  const PassStore from_entries = reload_and_reconcile();
  PassStore from_ledger = load();
  pass_store_reconcile(from_ledger, ledger_);
  EXPECT_FALSE(from_ledger.out_of_step);
  EXPECT_EQ(from_ledger.revoked, from_entries.revoked);
  EXPECT_EQ(from_ledger.dial, from_entries.dial);
  EXPECT_EQ(from_ledger.uses, from_entries.uses);
  EXPECT_TRUE(from_ledger.revoked.contains("p1"));
}

TEST_F(PassReconcileTest, AnUnreadablePassEntryCountsAsALedgerWithoutEntries) {
  PassStore store = load();
  add_pass(store, ledger_, owner_, make_pass("p1"));
  // A row the ledger never writes: its body is not text.
  ASSERT_TRUE(ledger_.exec("INSERT INTO log_entries(seq, ts, kind, body, prev_hash, hash) "
                           "VALUES (99, 5, 'pass', X'FF', 'x', 'y')"));
  PassStore back = load();
  pass_store_reconcile(back, ledger_);
  // The valid "pass.created" entry does not help: one row that cannot be read discards them all.
  // The store's seq of 1 then stands against a ledger with none.
  EXPECT_TRUE(back.out_of_step);
}

TEST_F(PassStoreTest, APassEntryIsOnDiskBeforeTheFileEvenInsideAGroupCommit) {
  PassStore store = load();
  // The group holds back commits while it lives, here until the end of the test. The entry can
  // therefore be visible below only if the change itself commits it.
  LogGroup group(ledger_);
  count_pass_use(store, ledger_, owner_, "mail-bot", 7);
  // Another connection already sees the entry: the group was committed
  // before the file was written.
  auto other = open_log_db(dir_ / "log.db");
  ASSERT_TRUE(other);
  auto entries = read_all_log_entries(*other);
  ASSERT_TRUE(entries);
  // A second connection sees only committed rows, so finding exactly one entry shows it would
  // survive a crash right after the file was written.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().kind, kPassLogKind);
}

}  // namespace
}  // namespace korva
