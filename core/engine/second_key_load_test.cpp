/*
 * Checks how the second key's mode and working state are rebuilt from a data folder, and how the
 * decision step then treats a verdict. The tests write signed files and ledger entries into a
 * temporary folder first and open a real engine afterwards, because opening is what runs the first
 * load. Later tests change the engine's state in memory and call the load, save or apply step
 * directly. The last group sends a tool call through the whole decision and reads the result, the
 * ledger and the stored approvals. Files and ledger entries have to be in place before an engine
 * opens, or a reload has to follow them.
 */
#include "core/engine/second_key_load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/answer.hpp"
#include "core/engine/approvals.hpp"
#include "core/engine/decide.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/ledger.hpp"
#include "testing/data_folder_builder.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::build_data_folder;
using korva::testing::DataFolderSpec;
using korva::testing::RuleRow;
using korva::testing::TempDir;
using korva::testing::test_owner_key;
using Kind = SecondKeyMode::Kind;

// Passed as the current time to both the second-key step and the full decision, so deadlines and
// expiries in the tests are written as offsets from it.
constexpr std::int64_t kNoon = 1'767'268'800 + 12 * 3600;  // 2026-01-01 12:00 UTC

// With these default rules a Send falls under publish_or_send and a Write under no rule, which the
// decision tests below rely on. The default holder id is lower case because the load turns the
// whole mode to broken over one invalid id.
Settings settings_of(std::uint64_t version, std::vector<Holder> holders = {{"maria", "Maria", "sister"}},
                     Rules rules = {std::nullopt, false, true}) {
  Settings s;
  s.version = version;
  s.holders = std::move(holders);
  s.rules = rules;
  s.wait_secs = 1800;
  return s;
}

// A "settings" step as the settings routes log it; none is the owner
// turning the second key off.
Json settings_event(std::optional<std::uint64_t> version, std::int64_t holders = 1) {
  // The ledger reader counts a version only when it is an unsigned number. A null here still marks
  // that a settings step exists, but clears the latest version while the highest one seen so far
  // stays.
  Json body = Json::object();
  body.set("step", "settings");
  body.set("version", version ? Json(*version) : Json(nullptr));
  body.set("holders", holders);
  return body;
}

// Bodies are given oldest first, since the settings step read last decides the latest version. An
// ASSERT in a helper like this one leaves the helper, not the test that called it.
void log_events(const std::filesystem::path& dir, const std::vector<Json>& bodies) {
  auto db = open_log_db(dir / kLogDbFileName);
  ASSERT_TRUE(db.has_value());
  std::int64_t ts = kNoon;
  for (const Json& body : bodies) log_second_key_event(*db, dir, body, ts++);
}

// Key byte 0x42 gives the key that the built folder's engine holds, so the file passes the owner
// check; another byte gives a document with a valid signature but the wrong public key.
void save_settings(const std::filesystem::path& dir, const Settings& settings, std::uint8_t key_byte = 0x42) {
  ASSERT_TRUE(save_second_key_settings(settings, dir, test_owner_key(key_byte)).has_value());
}

// The owner saving settings: the file and its ledger step.
void owner_saves(const std::filesystem::path& dir, const Settings& settings) {
  save_settings(dir, settings);
  log_events(dir, {settings_event(settings.version, static_cast<std::int64_t>(settings.holders.size()))});
}

// The owner turning the second key off: the file goes, a null version is logged.
void owner_turns_off(const std::filesystem::path& dir) {
  // Both halves matter: with the file gone but no null version logged, the load would read the
  // folder as broken instead of off.
  std::filesystem::remove(dir / kSecondKeySettingsFile);
  log_events(dir, {settings_event(std::nullopt, 0)});
}

// Opening already performs the first load, so callers can look at the second key's state straight
// away. A failed opening is recorded as a test failure and returned as null, so callers must stop
// on null before using the engine.
std::unique_ptr<Engine> open_engine(const std::filesystem::path& dir) {
  auto opened = engine_open(dir);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
  if (!opened) return nullptr;
  return std::make_unique<Engine>(std::move(*opened));
}

// The default deadline lies 1800 seconds after the first timestamp, the same wait as in
// settings_of.
Pending pending_for(std::string id, std::int64_t deadline = kNoon + 1800) {
  return Pending{id, "publish_or_send", kNoon, deadline, std::nullopt};
}

// ---- The mode after opening -----------------------------------------------------

TEST(SecondKeyLoad, ModeFromTheSettingsFileAndTheLedger) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> prepare;
    Kind expected;
    std::uint64_t version = 0;  // of the settings in force, when on
  };
  // Two checks decide each case: what the file says on its own, then whether the ledger
  // contradicts it. With no settings step logged the file's word stands, so version 3 alone is on.
  // A folder in the file's place cannot be read as a file, yet it is there, so it counts as broken
  // and not as off.
  const std::vector<Case> cases = {
      {"no file and no event", [](const auto&) {}, Kind::Off},
      {"saved by the owner", [](const auto& d) { owner_saves(d, settings_of(1)); }, Kind::On, 1},
      {"a file the ledger never heard of", [](const auto& d) { save_settings(d, settings_of(3)); }, Kind::On, 3},
      {"file deleted by hand after saving",
       [](const auto& d) {
         // A missing file reads as off at first, but the ledger's latest version is still 1, so
         // off is not believed.
         owner_saves(d, settings_of(1));
         std::filesystem::remove(d / kSecondKeySettingsFile);
       },
       Kind::Broken},
      {"turned off by the owner",
       [](const auto& d) {
         // The latest version is now null, so the ledger agrees with the missing file and off
         // stands.
         owner_saves(d, settings_of(1));
         owner_turns_off(d);
       },
       Kind::Off},
      {"old file copied back after turning off",
       [](const auto& d) {
         // The null clears the latest version, but the highest stays 2. The returned file has
         // version 2, and 2 <= 2 refuses it: after an off, a file has to be strictly newer than
         // everything logged.
         owner_saves(d, settings_of(1));
         owner_saves(d, settings_of(2));
         owner_turns_off(d);
         save_settings(d, settings_of(2));
       },
       Kind::Broken},
      {"a newer file after turning off",
       [](const auto& d) {
         // The highest logged version is 1 and the file says 2, so it passes even though its own
         // ledger step was not written.
         owner_saves(d, settings_of(1));
         owner_turns_off(d);
         save_settings(d, settings_of(2));
       },
       Kind::On, 2},
      {"version 0 after an off with no numeric version logged",
       [](const auto& d) {
         // With no numeric version logged the highest counts as 0, and 0 <= 0 refuses the file.
         // After such an off the smallest version that can come back is 1.
         log_events(d, {settings_event(std::nullopt, 0)});
         save_settings(d, settings_of(0));
       },
       Kind::Broken},
      {"version 3 while the ledger says 4",
       [](const auto& d) {
         // The file stays at 3 while a later step says 4, so the file is older than what the
         // ledger knows.
         owner_saves(d, settings_of(3));
         log_events(d, {settings_event(4)});
       },
       Kind::Broken},
      {"version 5 while the ledger says 4",
       [](const auto& d) {
         // A file ahead of the ledger is accepted, since 4 > 5 is false. This lets settings load
         // when the file was written but its ledger step was not.
         log_events(d, {settings_event(4)});
         save_settings(d, settings_of(5));
       },
       Kind::On, 5},
      {"a holder id with a capital letter",
       [](const auto& d) { owner_saves(d, settings_of(1, {{"Maria", "Maria", ""}})); }, Kind::Broken},
      {"an empty holder id", [](const auto& d) { owner_saves(d, settings_of(1, {{"", "Maria", ""}})); },
       Kind::Broken},
      {"signed by another key",
       [](const auto& d) {
         // The signature itself is valid and the version agrees with the ledger; the comparison
         // with the owner's public key is what refuses it.
         save_settings(d, settings_of(1), 0x07);
         log_events(d, {settings_event(1)});
       },
       Kind::Broken},
      {"not a signed document", [](const auto& d) { korva::testing::write_file(d / kSecondKeySettingsFile, "{}"); },
       Kind::Broken},
      {"a folder where the file should be",
       [](const auto& d) { std::filesystem::create_directory(d / kSecondKeySettingsFile); }, Kind::Broken},
      {"another kind of document",
       [](const auto& d) {
         // The owner's signature is good here, so the kind check is what keeps another signed
         // document from being taken for settings.
         Settings s = settings_of(1);
         s.kind = "halvion.korva.something-else";
         save_settings(d, s);
       },
       Kind::Broken},
      {"settings without wait_secs",
       [](const auto& d) {
         Json payload = settings_to_value(settings_of(1));
         // The member is removed by its position, so this index has to follow any change in the
         // order settings_to_value writes.
         payload.as_object().erase(payload.as_object().begin() + 4);  // wait_secs
         const SignedDoc doc = sign_canonical(test_owner_key(), canonical_json(payload));
         korva::testing::write_file(d / kSecondKeySettingsFile, signed_doc_write_compact(doc));
       },
       Kind::Broken},
      {"a valid file but no owner key to check it against",
       [](const auto& d) {
         // With no owner public key to compare against, no envelope is accepted, so even a
         // well-signed file gives broken and not off.
         owner_saves(d, settings_of(1));
         std::filesystem::remove(d / "owner.key");
       },
       Kind::Broken},
  };
  // Each case gets a folder of its own, so no ledger entry reaches the next case. The engine is
  // declared after the folder and is therefore destroyed before it.
  for (const Case& c : cases) {
    TempDir dir;
    build_data_folder(dir.path());
    c.prepare(dir.path());
    const auto engine = open_engine(dir.path());
    ASSERT_NE(engine, nullptr) << c.name;
    EXPECT_EQ(engine->second_key.mode.kind, c.expected) << c.name;
    // The settings version is compared only for cases that end up on; for the others the default
    // of 0 in the table means nothing.
    if (c.expected == Kind::On) {
      EXPECT_EQ(engine->second_key.mode.settings.version, c.version) << c.name;
    }
  }
}

TEST(SecondKeyLoad, AnEngineWithoutADataFolderStaysNotLoaded) {
  TempDir dir;
  build_data_folder(dir.path());
  owner_saves(dir.path(), settings_of(1));
  auto engine = open_engine(dir.path());
  ASSERT_NE(engine, nullptr);
  // The state is put back to its default as well, because opening has already loaded it. The load
  // then returns at its first check and leaves NotLoaded in place, so a later load would still
  // count as the first.
  engine->data_dir.reset();
  engine->second_key = SecondKeyState{};
  EXPECT_EQ(engine->second_key.mode.kind, Kind::NotLoaded);
  load_second_key(*engine);
  EXPECT_EQ(engine->second_key.mode.kind, Kind::NotLoaded);
}

TEST(SecondKeyLoad, KnownPayeesComeFromGivenSteps) {
  TempDir dir;
  build_data_folder(dir.path());
  const auto step = [](std::string_view name, Json payee) {
    Json body = Json::object();
    body.set("step", name);
    body.set("payee", std::move(payee));
    return body;
  };
  // Payees are taken only from "given" steps whose payee is a string: the null and the 7 are
  // skipped, and so is the "asked" step although its payee is well formed.
  log_events(dir.path(), {step("given", Json("aaaa000011112222")), step("given", Json(nullptr)),
                          step("asked", Json("bbbb000011112222")), step("given", Json(7)),
                          step("given", Json("cccc000011112222"))});
  const auto engine = open_engine(dir.path());
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->second_key.known_payees,
            (std::set<std::string, std::less<>>{"aaaa000011112222", "cccc000011112222"}));
}

// ---- The state file --------------------------------------------------------------

class SecondKeyStateFileTest : public ::testing::Test {
 protected:
  // The settings and their ledger step are written before the engine opens, so every test here
  // starts with the mode on at version 1. The first load also writes an empty state file, which
  // some tests read and others have to remove first.
  SecondKeyStateFileTest() {
    build_data_folder(dir_.path());
    owner_saves(dir_.path(), settings_of(1));
    engine_ = open_engine(dir_.path());
  }

  std::filesystem::path state_path() const { return dir_.path() / kSecondKeyStateFile; }

  // The ask goes through the engine's store and not just into memory, because reopen builds a new
  // engine that has to find it in the folder.
  void add_ask(const std::string& id, AskStatus status) {
    Ask ask;
    ask.id = id;
    ask.status = status;
    ask.request.agent_id = "claude-code";
    ask.request.action = ActionKind::Send;
    ASSERT_TRUE(put_ask(engine_->asks, ask).has_value());
  }

  // The "once-" prefix plus the ask id is what ties an approval to a grant when the first load
  // prunes. No action hash is set, so this helper suits tests that match by id and not those that
  // look up an approval by action.
  void add_once_approval(const std::string& ask_id) {
    Approval approval;
    approval.id = "once-" + ask_id;
    approval.kind = ApprovalKind::Once;
    approval.agent_id = "claude-code";
    approval.action = ActionKind::Send;
    ASSERT_TRUE(store_approval(engine_->asks, approval).has_value());
  }

  // Writes a state file signed with the given key, then opens the engine
  // again so the file is read by a first load.
  void write_state_and_reopen(const Json& payload, std::uint8_t key_byte = 0x42) {
    const SignedDoc doc = sign_canonical(test_owner_key(key_byte), canonical_json(payload));
    korva::testing::write_file(state_path(), signed_doc_write_compact(doc));
    reopen();
  }

  void reopen() {
    // The old engine is released before the folder is opened again. Assigning the new one directly
    // would keep both alive for a while, since the right-hand side runs first.
    engine_.reset();
    engine_ = open_engine(dir_.path());
  }

  // Each part arrives as raw JSON, so a test can pass a wrongly typed part next to good ones.
  static Json payload_with(Json pending, Json granted, Json clock) {
    Json p = Json::object();
    p.set("clock", std::move(clock));
    p.set("granted", std::move(granted));
    p.set("kind", kSecondKeyStateKind);
    p.set("pending", std::move(pending));
    return p;
  }

  static Json pending_object(const std::vector<Pending>& entries) {
    Json out = Json::object();
    for (const Pending& p : entries) out.set(p.ask_id, pending_to_value(p));
    return out;
  }

  // Declared before the engine so that it outlives it: members are destroyed in reverse order.
  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SecondKeyStateFileTest, PayloadAndEnvelopeForm) {
  SecondKeyState state;
  state.clock = 1234;
  // Granted ids keep their list order, A9 before A10, although sorting as text would swap them.
  // Pending entries come out by id, A2 before A3, even though A3 is put in first.
  state.granted = {"A9", "A10"};
  state.pending["A3"] = Pending{"A3", "pay_over", 100, 1900, "0123456789abcdef"};
  state.pending["A2"] = Pending{"A2", "new_payee", 100, 1900, std::nullopt};
  EXPECT_EQ(second_key_state_payload(state),
            R"({"clock":1234,"granted":["A9","A10"],"kind":"halvion.korva.second-key-state",)"
            R"("pending":{"A2":{"ask_id":"A2","deadline":1900,"first_ts":100,"payee":null,"rule":"new_payee"},)"
            R"("A3":{"ask_id":"A3","deadline":1900,"first_ts":100,"payee":"0123456789abcdef","rule":"pay_over"}}})");

  // The first load already saved the (empty) state, signed by the owner.
  const std::string text = korva::testing::read_file(state_path());
  // The payload is a string inside the envelope, so its own quotes are escaped. The signature
  // covers that exact text, and parsing and rewriting it could change what was signed.
  EXPECT_TRUE(text.starts_with(R"({"payload":"{\"clock\":)")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
  auto doc = signed_doc_from_str(text);
  ASSERT_TRUE(doc.has_value());
  EXPECT_TRUE(check_signed_doc(*doc).has_value());
  EXPECT_EQ(doc->pubkey, test_owner_key().public_key_hex());
  EXPECT_EQ(text.find(".tmp"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "second_key_state.json.tmp"));
}

TEST_F(SecondKeyStateFileTest, SavedStateComesBackAtTheNextOpening) {
  // These asks and the approval have to exist before reopening, or the first load would prune the
  // grant and both pending entries. Waiting and timed-out asks both still count as open.
  add_ask("A1", AskStatus::Approved);
  add_once_approval("A1");
  add_ask("A2", AskStatus::Waiting);
  add_ask("A3", AskStatus::TimedOut);
  engine_->second_key.granted = {"A1"};
  engine_->second_key.pending["A2"] = pending_for("A2");
  engine_->second_key.pending["A3"] = pending_for("A3", kNoon + 60);
  engine_->second_key.clock = kNoon + 5;
  // Changes made directly to the state stay in memory until this call.
  save_second_key_state(*engine_);

  reopen();
  const SecondKeyState& state = engine_->second_key;
  EXPECT_EQ(state.mode.kind, Kind::On);
  EXPECT_EQ(state.granted, std::vector<std::string>{"A1"});
  ASSERT_EQ(state.pending.size(), 2u);
  EXPECT_EQ(state.pending.at("A2"), pending_for("A2"));
  EXPECT_EQ(state.pending.at("A3"), pending_for("A3", kNoon + 60));
  EXPECT_EQ(state.clock, kNoon + 5);
}

TEST_F(SecondKeyStateFileTest, FirstLoadDropsWhatTheAsksStoreNoLongerBacks) {
  add_ask("A1", AskStatus::Approved);
  add_once_approval("A1");
  add_ask("A2", AskStatus::Approved);  // its approval was used or revoked
  add_ask("A3", AskStatus::Held);
  add_ask("A4", AskStatus::DeniedByUser);
  add_ask("A5", AskStatus::ParkedForBrief);
  write_state_and_reopen(payload_with(
      pending_object({pending_for("A3"), pending_for("A4"), pending_for("A5"), pending_for("A6")}),
      Json(Json::Array{Json("A1"), Json("A2"), Json("A7")}), Json(kNoon)));

  // Of the three grants only A1 still has its one-time approval: A2's ask is approved but has
  // none, and A7 is unknown.
  EXPECT_EQ(engine_->second_key.granted, std::vector<std::string>{"A1"});
  std::vector<std::string> pending;
  for (const auto& [id, entry] : engine_->second_key.pending) pending.push_back(id);
  // Held and parked asks keep their entries. A4 was denied and A6 has no ask at all, so both are
  // removed.
  EXPECT_EQ(pending, (std::vector<std::string>{"A3", "A5"}));

  // The pruned state was written back.
  auto doc = signed_doc_from_str(korva::testing::read_file(state_path()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->payload, second_key_state_payload(engine_->second_key));
}

TEST_F(SecondKeyStateFileTest, EachPartOfTheFileIsTakenOnItsOwn) {
  add_ask("A1", AskStatus::Approved);
  add_once_approval("A1");
  add_ask("A2", AskStatus::Waiting);
  const Json granted(Json::Array{Json("A1")});
  Json bad_pending = Json::object();
  bad_pending.set("A2", Json("not a record"));

  struct Case {
    std::string name;
    Json payload;
    bool has_pending;
    bool has_granted;
    std::int64_t clock;
  };
  // A part that fails to parse is dropped whole and leaves that part of the new state at its
  // default, which is why a bad clock gives 0. The last clock, 1 << 63, is one more than the
  // largest signed 64-bit number.
  const std::vector<Case> cases = {
      {"malformed pending, fine granted", payload_with(bad_pending, granted, Json(kNoon)), false, true, kNoon},
      {"pending as an array", payload_with(Json(Json::Array{}), granted, Json(kNoon)), false, true, kNoon},
      {"granted with a number", payload_with(pending_object({pending_for("A2")}), Json(Json::Array{Json(1)}), Json(7)),
       true, false, 7},
      {"clock as text", payload_with(pending_object({pending_for("A2")}), granted, Json("12")), true, true, 0},
      {"clock beyond a signed 64-bit number",
       payload_with(pending_object({pending_for("A2")}), granted, Json(std::uint64_t{1} << 63)), true, true, 0},
  };
  // The asks and the approval carry over from case to case, while each case overwrites the state
  // file that the previous load saved.
  for (const Case& c : cases) {
    write_state_and_reopen(c.payload);
    const SecondKeyState& state = engine_->second_key;
    EXPECT_EQ(state.pending.contains("A2"), c.has_pending) << c.name;
    EXPECT_EQ(state.granted.size(), c.has_granted ? 1u : 0u) << c.name;
    EXPECT_EQ(state.clock, c.clock) << c.name;
  }
}

TEST_F(SecondKeyStateFileTest, AFileNotFromTheOwnerIsIgnoredAndReplaced) {
  add_ask("A1", AskStatus::Approved);
  add_once_approval("A1");
  add_ask("A2", AskStatus::Waiting);
  const Json good = payload_with(pending_object({pending_for("A2")}), Json(Json::Array{Json("A1")}), Json(kNoon));

  Json wrong_kind = good;
  wrong_kind.set("kind", "halvion.korva.second-key-settings");
  // This envelope is properly signed by the owner; the kind inside the payload is what gets it
  // refused, before any of its parts are read.
  write_state_and_reopen(wrong_kind);
  EXPECT_TRUE(engine_->second_key.pending.empty());
  EXPECT_TRUE(engine_->second_key.granted.empty());

  // The ask and the approval would let both entries survive pruning, so they are missing because
  // the file was not merged.
  write_state_and_reopen(good, 0x07);
  EXPECT_TRUE(engine_->second_key.pending.empty());
  EXPECT_TRUE(engine_->second_key.granted.empty());
  EXPECT_EQ(engine_->second_key.clock, 0);
  auto doc = signed_doc_from_str(korva::testing::read_file(state_path()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->pubkey, test_owner_key().public_key_hex()) << "the first load writes the owner's own file";

  // A payload edited after signing fails the signature.
  SignedDoc tampered = sign_canonical(test_owner_key(), canonical_json(good));
  // The edit keeps the length, the JSON form and the owner's public key, so the signature check is
  // the step that refuses the envelope.
  tampered.payload.replace(tampered.payload.find("A1"), 2, "A2");
  korva::testing::write_file(state_path(), signed_doc_write_compact(tampered));
  reopen();
  EXPECT_TRUE(engine_->second_key.granted.empty());

  korva::testing::write_file(state_path(), "garbage");
  reopen();
  // The mode comes from the settings file and the ledger, so an unreadable state file costs the
  // pending entries and grants but does not turn the second key broken.
  EXPECT_EQ(engine_->second_key.mode.kind, Kind::On);
  EXPECT_TRUE(engine_->second_key.pending.empty());
}

TEST_F(SecondKeyStateFileTest, NothingIsSavedWithoutAnOwnerKey) {
  // The fixture's first load has already written this file, so it has to go before its absence can
  // prove anything.
  std::filesystem::remove(state_path());
  engine_->owner_key.reset();
  engine_->second_key.granted = {"A1"};
  save_second_key_state(*engine_);
  EXPECT_FALSE(std::filesystem::exists(state_path()));
}

TEST_F(SecondKeyStateFileTest, AReloadKeepsPendingAndGrantedAndFollowsTheSettings) {
  engine_->second_key.pending["A5"] = pending_for("A5");  // no such ask: a reload does not prune
  engine_->second_key.granted = {"A6"};
  engine_->second_key.clock = kNoon;

  save_settings(dir_.path(), settings_of(2, {{"dan", "Dan", ""}}));
  // The step goes through the open engine's own ledger, which is the one the reload reads.
  log_second_key_event(engine_->log, engine_->data_dir.value_or(""), settings_event(2), kNoon);
  // The mode is already on, so this is not a first load: the state file is not read and nothing is
  // pruned or saved.
  load_second_key(*engine_);
  EXPECT_EQ(engine_->second_key.mode.kind, Kind::On);
  EXPECT_EQ(engine_->second_key.mode.settings.holders.at(0).id, "dan");
  EXPECT_TRUE(engine_->second_key.pending.contains("A5"));
  EXPECT_EQ(engine_->second_key.granted, std::vector<std::string>{"A6"});
  EXPECT_EQ(engine_->second_key.clock, kNoon);

  std::filesystem::remove(dir_.path() / kSecondKeySettingsFile);
  // The file is missing while the latest logged version is 2, so the mode is broken. Broken
  // differs from NotLoaded, so later loads still count as reloads and keep the entries in memory.
  load_second_key(*engine_);
  EXPECT_EQ(engine_->second_key.mode.kind, Kind::Broken) << "removed without the owner turning it off";
  EXPECT_TRUE(engine_->second_key.pending.contains("A5"));

  // A null version as the latest step makes the missing file legitimate, and the same folder now
  // reads as off.
  log_second_key_event(engine_->log, engine_->data_dir.value_or(""), settings_event(std::nullopt, 0), kNoon);
  load_second_key(*engine_);
  EXPECT_EQ(engine_->second_key.mode.kind, Kind::Off);
}

// ---- The decision's step ----------------------------------------------------------

RuleVerdict verdict_of(RuleOutcomeKind kind, Reason reason = Reason::RuleAllow) {
  // The rule id and the locked value are filled in so that a test can tell a field the step
  // replaced or cleared from one it left alone.
  RuleVerdict v;
  v.outcome.kind = kind;
  v.reason = reason;
  v.tier = Tier::MoneySend;
  v.rule_id = "base-rule";
  v.locked_values = {"bob@example.com"};
  return v;
}

// The agent has to match the approval's agent exactly, and the service is part of the action hash,
// so changing either makes a request that another's approval does not fit.
Request send_request(std::string agent = "claude-code") {
  Request r;
  r.agent_id = std::move(agent);
  r.action = ActionKind::Send;
  r.service = "gmail";
  return r;
}

class ApplySecondKeyTest : public SecondKeyStateFileTest {
 protected:
  // Unlike add_once_approval this sets the action hash, which the search through stored approvals
  // needs. The grant is added in memory only and is written out when the step next saves.
  void add_granted_approval(const std::string& ask_id, const Request& request,
                            std::optional<std::int64_t> expires_at = std::nullopt) {
    Approval approval;
    approval.id = "once-" + ask_id;
    approval.kind = ApprovalKind::Once;
    approval.agent_id = request.agent_id;
    approval.action = request.action;
    approval.action_hash = action_hash(request);
    approval.expires_at = expires_at;
    ASSERT_TRUE(store_approval(engine_->asks, approval).has_value());
    engine_->second_key.granted.push_back(ask_id);
  }

  // The verdict is taken by value and returned, so the caller's own copy stays as it was and can
  // be compared with the result.
  RuleVerdict apply(RuleVerdict v, const Request& request = send_request()) {
    apply_second_key(*engine_, v, request, kNoon);
    return v;
  }
};

TEST_F(ApplySecondKeyTest, BrokenAndHolderlessSettingsRefuse) {
  engine_->second_key.mode = SecondKeyMode::broken();
  RuleVerdict v = verdict_of(RuleOutcomeKind::Allow);
  // Naming a one-time approval makes no difference here: broken settings refuse before any grant
  // is looked for.
  v.consume_once = "once-A1";
  v = apply(v);
  EXPECT_EQ(v.outcome.kind, RuleOutcomeKind::Deny);
  EXPECT_EQ(v.reason, Reason::RuleNever);
  EXPECT_EQ(v.tier, Tier::MoneySend);
  EXPECT_EQ(v.rule_id, "second-key:publish_or_send");
  EXPECT_TRUE(v.locked_values.empty());
  // Broken settings refuse asks too: no one could give the second key.
  EXPECT_EQ(apply(verdict_of(RuleOutcomeKind::Ask, Reason::RuleAsk)).reason, Reason::RuleNever);

  engine_->second_key.mode = SecondKeyMode::on(settings_of(1, {}));
  v = apply(verdict_of(RuleOutcomeKind::Ask, Reason::RuleAsk));
  EXPECT_EQ(v.outcome.kind, RuleOutcomeKind::Deny);
  EXPECT_EQ(v.reason, Reason::NoSecondHolder);
  EXPECT_EQ(v.rule_id, "second-key:publish_or_send");
  EXPECT_TRUE(v.locked_values.empty());
}

TEST_F(ApplySecondKeyTest, VerdictsTheStepLeavesAlone) {
  struct Case {
    std::string name;
    SecondKeyMode mode;
    RuleVerdict verdict;
    Request request;
  };
  RuleVerdict parked = verdict_of(RuleOutcomeKind::Park, Reason::ParkedForBrief);
  // Off and not loaded yield no rule for the request, so the step ends early. A deny returns
  // before the mode is looked at, so broken settings do not overwrite its reason. With a holder
  // present only an allow goes on to the grant search, which leaves asks and parks as they were.
  const std::vector<Case> cases = {
      {"not loaded", SecondKeyMode::not_loaded(), verdict_of(RuleOutcomeKind::Allow), send_request()},
      {"off", SecondKeyMode::off(), verdict_of(RuleOutcomeKind::Allow), send_request()},
      {"a deny stays as it is", SecondKeyMode::broken(), verdict_of(RuleOutcomeKind::Deny, Reason::NoRule),
       send_request()},
      {"an action no rule covers", SecondKeyMode::on(settings_of(1)), verdict_of(RuleOutcomeKind::Allow),
       [] {
         Request r = send_request();
         r.action = ActionKind::Write;
         return r;
       }()},
      {"an ask", SecondKeyMode::on(settings_of(1)), verdict_of(RuleOutcomeKind::Ask, Reason::RuleAsk),
       send_request()},
      {"a park", SecondKeyMode::on(settings_of(1)), parked, send_request()},
  };
  for (const Case& c : cases) {
    engine_->second_key.mode = c.mode;
    EXPECT_EQ(apply(c.verdict, c.request), c.verdict) << c.name;
  }
}

TEST_F(ApplySecondKeyTest, AnAllowWithoutAGrantBecomesAnAskKeepingTheApproval) {
  RuleVerdict v = verdict_of(RuleOutcomeKind::Allow, Reason::ApprovedOnce);
  // A4 is not in the granted list and the store has no approval to search, so no grant is found.
  v.consume_once = "once-A4";  // the person's yes, without a second key
  v = apply(v);
  EXPECT_EQ(v.outcome.kind, RuleOutcomeKind::Ask);
  EXPECT_EQ(v.reason, Reason::RuleAsk);
  EXPECT_EQ(v.rule_id, "second-key:publish_or_send");
  // Clearing this keeps the rest of the decision from using up the person's approval, which the
  // retry will need.
  EXPECT_EQ(v.consume_once, std::nullopt);
  EXPECT_EQ(v.locked_values, std::vector<std::string>{"bob@example.com"});
  EXPECT_EQ(v.tier, Tier::MoneySend);
}

TEST_F(ApplySecondKeyTest, AGrantIsUsedOnce) {
  const Request request = send_request();
  // The verdict names A2, the second in the list, so the result shows that the grant is picked by
  // id and not by position.
  engine_->second_key.granted = {"A1", "A2"};
  RuleVerdict v = verdict_of(RuleOutcomeKind::Allow, Reason::ApprovedOnce);
  v.consume_once = "once-A2";
  const RuleVerdict allowed = apply(v, request);
  EXPECT_EQ(allowed, v);
  EXPECT_EQ(engine_->second_key.granted, std::vector<std::string>{"A1"});
  auto doc = signed_doc_from_str(korva::testing::read_file(state_path()));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->payload, second_key_state_payload(engine_->second_key)) << "the use is saved";

  // A1 is still granted, but no stored approval ties it to this action, so it cannot take A2's
  // place.
  EXPECT_EQ(apply(v, request).outcome.kind, RuleOutcomeKind::Ask) << "the same grant does not count twice";
}

TEST_F(ApplySecondKeyTest, AGrantIsFoundThroughTheApprovalsOfTheSameAction) {
  const Request request = send_request();
  Request other_agent = send_request("cursor");
  Request other_action = send_request();
  other_action.service = "slack";
  add_granted_approval("A1", request, kNoon - 1);  // expired
  add_granted_approval("A2", other_agent);
  add_granted_approval("A3", other_action);
  add_granted_approval("A4", request, kNoon);  // ends at this very second
  add_granted_approval("A5", request, kNoon + 1);  // still good for one more second
  add_granted_approval("A6", request);

  // No one-time approval is named in this verdict, so the step has to search the stored ones by
  // agent and action hash.
  const RuleVerdict allow = verdict_of(RuleOutcomeKind::Allow);
  // A1 has expired, A2 belongs to another agent and A3 to another action. A4 fails because kNoon <
  // kNoon is false, so A5 is the first that fits, as kNoon < kNoon + 1.
  EXPECT_EQ(apply(allow, request), allow);
  EXPECT_EQ(engine_->second_key.granted, (std::vector<std::string>{"A1", "A2", "A3", "A4", "A6"}));
  EXPECT_EQ(apply(allow, request), allow);
  EXPECT_EQ(engine_->second_key.granted, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
  // The approvals A5 and A6 are still stored, since this step removes grants and not approvals,
  // but without their grants they no longer count.
  EXPECT_EQ(apply(allow, request).outcome.kind, RuleOutcomeKind::Ask);

  // An approval without the grant does not stand in for the second key.
  engine_->second_key.granted.clear();
  Approval plain;
  // Agent and action hash both match, so the missing grant for A9 is what turns the allow into an
  // ask.
  plain.id = "once-A9";
  plain.agent_id = request.agent_id;
  plain.action = request.action;
  plain.action_hash = action_hash(request);
  ASSERT_TRUE(store_approval(engine_->asks, plain).has_value());
  EXPECT_EQ(apply(allow, request).outcome.kind, RuleOutcomeKind::Ask);
}

// ---- Through the whole decision ----------------------------------------------------

class SecondKeyDecisionTest : public ::testing::Test {
 protected:
  // The folder is built first because prepare writes into it, and the engine opens last so its
  // first load sees the result. The mode given for sends decides whether the policy allows the
  // call itself or asks the person first.
  void open_with(const std::function<void(const std::filesystem::path&)>& prepare, Mode send_mode = Mode::Allow) {
    DataFolderSpec spec;
    spec.rules = {RuleRow{"read-ok", ActionKind::Read, Mode::Allow}, RuleRow{"send", ActionKind::Send, send_mode}};
    build_data_folder(dir_.path(), spec);
    prepare(dir_.path());
    engine_ = open_engine(dir_.path());
  }

  Decision send() {
    return engine_decide(*engine_, read_tool_call("mcp__gmail__send_email", Json::object(), "", {}), kNoon, 0);
  }

  Json last_decision_body() {
    auto all = read_all_log_entries(engine_->log);
    EXPECT_TRUE(all.has_value());
    // Searched from the newest entry back, because entries of other kinds share the ledger and may
    // come after the decision.
    for (auto it = all->rbegin(); it != all->rend(); ++it) {
      if (it->kind == "decision") return parse_json(it->body).value();
    }
    return Json();
  }

  bool has_approval(std::string_view id) const {
    for (const Approval& a : engine_->asks.approvals) {
      if (a.id == id) return true;
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(SecondKeyDecisionTest, BrokenSettingsRefuseWithTheRuleText) {
  open_with([](const auto& d) {
    // The ledger step for version 4 makes the saved version 3 stale, so the mode is broken before
    // the call is sent.
    owner_saves(d, settings_of(3));
    log_events(d, {settings_event(4)});
  });
  ASSERT_EQ(engine_->second_key.mode.kind, Kind::Broken);
  const Decision d = send();
  EXPECT_EQ(d.outcome, Outcome::Deny);
  EXPECT_EQ(d.reason, Reason::RuleNever);
  EXPECT_EQ(d.message, AgentMessage::refused(Reason::RuleNever));
  EXPECT_EQ(last_decision_body().find("rule")->as_string(), "second-key:publish_or_send");
  EXPECT_EQ(last_decision_body().find("reason")->as_string(), "rule_never");
}

TEST_F(SecondKeyDecisionTest, NoHolderRefusesWithItsOwnReason) {
  open_with([](const auto& d) { owner_saves(d, settings_of(1, {})); });
  const Decision d = send();
  EXPECT_EQ(d.outcome, Outcome::Deny);
  EXPECT_EQ(d.reason, Reason::NoSecondHolder);
  EXPECT_EQ(d.message, AgentMessage::refused(Reason::NoSecondHolder));
}

TEST_F(SecondKeyDecisionTest, ASendTheRulesAllowWaitsForTheSecondKeyAndIsAllowedOnceItIsGiven) {
  open_with([](const auto& d) { owner_saves(d, settings_of(1)); });
  const Decision asked = send();
  EXPECT_EQ(asked.outcome, Outcome::Ask);
  EXPECT_EQ(asked.reason, Reason::RuleAsk);
  ASSERT_TRUE(asked.ask_id);
  EXPECT_EQ(last_decision_body().find("rule")->as_string(), "second-key:publish_or_send");

  // The person's yes alone is not enough.
  ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, false, kNoon, engine_->log,
      engine_->data_dir.value_or(""), "app").has_value());
  // The answer leaves a one-time approval for this ask, but the ask is not granted, so the step
  // asks again.
  EXPECT_EQ(send().outcome, Outcome::Ask);

  // The holder's yes grants the ask: the retry is allowed, once.
  engine_->second_key.granted.push_back(*asked.ask_id);
  EXPECT_EQ(send().outcome, Outcome::Allow);
  EXPECT_TRUE(engine_->second_key.granted.empty());
  EXPECT_EQ(send().outcome, Outcome::Ask);
}

TEST_F(SecondKeyDecisionTest, TheOneTimeApprovalIsKeptUntilTheSecondKeyIsGiven) {
  // The policy itself asks here, so the later allow rests on the person's one-time approval, and
  // the verdict names that approval as the one to use up.
  open_with([](const auto& d) { owner_saves(d, settings_of(1)); }, Mode::Ask);
  const Decision asked = send();
  ASSERT_EQ(asked.outcome, Outcome::Ask);
  ASSERT_TRUE(asked.ask_id);
  ASSERT_TRUE(asks_answer(engine_->asks, *asked.ask_id, true, false, kNoon, engine_->log,
      engine_->data_dir.value_or(""), "app").has_value());
  const std::string approval_id = "once-" + *asked.ask_id;
  ASSERT_TRUE(has_approval(approval_id));

  // Allowed by the person's yes only: asked again, and the yes is not used up.
  const Decision again = send();
  EXPECT_EQ(again.outcome, Outcome::Ask);
  EXPECT_EQ(last_decision_body().find("rule")->as_string(), "second-key:publish_or_send");
  // The step cleared the approval's id from the verdict when it turned the allow into an ask, so
  // the decision had nothing to use up.
  EXPECT_TRUE(has_approval(approval_id));

  engine_->second_key.granted.push_back(*asked.ask_id);
  const Decision allowed = send();
  EXPECT_EQ(allowed.outcome, Outcome::Allow);
  EXPECT_EQ(allowed.reason, Reason::ApprovedOnce);
  // With the grant present the verdict passes unchanged, so one call uses up both the grant and
  // the approval.
  EXPECT_TRUE(engine_->second_key.granted.empty());
  EXPECT_FALSE(has_approval(approval_id));
}

}  // namespace
}  // namespace korva
