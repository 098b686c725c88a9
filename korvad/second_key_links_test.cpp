/*
 * Runs the holders' link code against a data folder, with fake phone links in place of a relay and
 * with clocks the tests set by hand. Most tests put settings in force, let a step or a sync start
 * the links, push events into a fake link or mark it paired, and run another step. They then read
 * back the engine's state, the ledger, the files and what the fake link was sent. A holder's link
 * exists only after a step or sync has seen the settings, so pairing and events come after that
 * first pass.
 */
#include "korvad/second_key_links.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/second_key_load.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/relay/phone_ask_card.hpp"
#include "core/relay/relay_unpair.hpp"
#include "testing/holder_links_fixture.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using korva::testing::FakePhoneLink;
using korva::testing::holder_test_settings;
using korva::testing::kHolderTestNow;
using korva::testing::read_file;
using korva::testing::TempDir;
using korva::testing::write_file;
using Instant = std::chrono::steady_clock::time_point;

// The ids are listed here in id order, so started_[0] is Ana's link whether links start in the
// order of the list or of the ids.
const Holder kAna{"ana", "Ana", ""};
const Holder kBo{"bo", "Bo", "CFO"};

// `mb` is pasted into the JSON unescaped, so it must hold no quote or backslash. The relay is a
// loopback address, so nothing here points at a real one.
void write_paired_relay_json(const std::filesystem::path& folder, const std::string& mb) {
  write_file(folder / "relay.json",
             R"({"state":"paired","relay":"http://127.0.0.1:9","mb":")" + mb +
                 R"(","sig_seed":"0101010101010101010101010101010101010101010101010101010101010101"})");
}

// Keeps the wall clock and the monotonic clock apart: deadlines follow the first, the sending
// intervals the second. A test can thus move ten seconds on in the sending schedule while no
// waiting entry comes nearer its deadline.
class SecondKeyLinksTest : public korva::testing::HolderLinksTest {
 public:
  // One pass of the loop's second-key step at the wall clock plus `secs`
  // and the monotonic clock at `since_start`.
  void step(std::chrono::milliseconds since_start = 0ms, std::int64_t secs = 0) {
    second_key_step(engine(), links_, home(), kHolderTestNow + secs, start_ + since_start, phone_ask_summary);
  }

  // Changes only the fake's status; the next step() notices it. The holder must already have a
  // link, since the result of link_of is used unchecked.
  void pair(const std::string& holder_id) { link_of(holder_id)->status.state = "paired"; }

  // Each id is followed by a space, the last one too, so two entries read "A1 A2 ".
  std::string pending_ids() {
    std::string ids;
    for (const auto& [id, entry] : engine().second_key.pending) ids += id + " ";
    return ids;
  }

  // A fixed point for the monotonic clock, so that the results do not hang on how long a test
  // really takes.
  Instant start_ = Instant{} + 1000h;
};

TEST_F(SecondKeyLinksTest, TheStoppedListReadsAsEmptyUnlessItIsAnArrayOfTexts) {
  EXPECT_TRUE(load_second_key_stopped(home()).empty());
  append_second_key_stopped(home(), "ana");
  // A repeated id is kept twice, since the append does not look for it first.
  append_second_key_stopped(home(), "ana");
  EXPECT_EQ(read_file(home() / kSecondKeyStoppedFile), R"(["ana","ana"])");
  EXPECT_EQ(load_second_key_stopped(home()), (std::vector<std::string>{"ana", "ana"}));
  remove_second_key_stopped(home());
  EXPECT_FALSE(std::filesystem::exists(home() / kSecondKeyStoppedFile));
  remove_second_key_stopped(home());  // nothing there: no harm

  // One wrong element empties the whole result: ["ana",1] does not give back "ana". A lone text
  // and an array inside an array do not count as lists of texts either.
  for (const std::string text : {"", "not json", R"({"ana":1})", R"(["ana",1])", R"("ana")", R"([["ana"]])"}) {
    SCOPED_TRACE(text);
    write_file(home() / kSecondKeyStoppedFile, text);
    EXPECT_TRUE(load_second_key_stopped(home()).empty());
  }
  // A broken file is replaced by the new list rather than kept broken.
  append_second_key_stopped(home(), "bo");
  EXPECT_EQ(read_file(home() / kSecondKeyStoppedFile), R"(["bo"])");
  EXPECT_EQ(second_key_dir_file(home(), "bo"), home() / "second-key" / "bo");
}

TEST_F(SecondKeyLinksTest, SyncStartsALinkPerListedHolderAndTakesDownTheOthers) {
  put_settings(holder_test_settings(1, {kAna, kBo}));
  sync_second_key_links(links_, engine(), home());
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0].first, second_key_dir_file(home(), "ana"));
  EXPECT_EQ(started_[1].first, second_key_dir_file(home(), "bo"));
  struct stat st{};
  ASSERT_EQ(::stat(second_key_dir_file(home(), "bo").c_str(), &st), 0);
  // st_mode also carries the file type, so the mask leaves just the permission bits: access for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Same version: nothing to do, even when a folder was lost meanwhile.
  std::filesystem::remove_all(second_key_dir_file(home(), "ana"));
  sync_second_key_links(links_, engine(), home());
  // Still two: what counts is that the settings have not changed since the last sync, not what is
  // on the disk, so Ana's missing folder starts nothing.
  EXPECT_EQ(started_.size(), 2u);

  // Bo leaves the settings: his mailbox is queued for the relay, his link
  // told to unpair and dropped, his folder removed; Ana's link stays.
  write_paired_relay_json(second_key_dir_file(home(), "bo"), "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0");
  // Taken before the sync, because afterwards Bo has no entry in the links to look it up by.
  FakePhoneLink* bo = link_of("bo");
  put_settings(holder_test_settings(2, {kAna}));
  sync_second_key_links(links_, engine(), home());
  EXPECT_EQ(bo->unpairs(), 1);
  EXPECT_EQ(link_of("ana")->unpairs(), 0);
  EXPECT_EQ(started_.size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "bo")));
  const std::vector<UnpairJob> queued = load_relay_unpair_queue(home());
  ASSERT_EQ(queued.size(), 1u);
  // The mailbox was written only to relay.json in Bo's folder, so the sync has to read it before
  // it removes the folder.
  EXPECT_EQ(queued[0].mb, "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0");
  EXPECT_EQ(queued[0].since, kHolderTestNow);
  // One start in all: the first sync took nobody down and the second did nothing, so neither
  // started a worker.
  EXPECT_EQ(unpair_workers_, 1);
  EXPECT_EQ(links_.synced, HolderSync::Settings);
  EXPECT_EQ(links_.synced_version, 2u);

  // Asked to sync whatever the settings: a listed holder without a link
  // gets one again.
  links_.links.erase("ana");
  // Needed because the settings are still at version 2, the version last synced; without it the
  // call would return without noticing the erased link.
  links_.synced = HolderSync::Due;
  sync_second_key_links(links_, engine(), home());
  EXPECT_EQ(started_.size(), 3u);
  EXPECT_TRUE(links_.links.contains("ana"));

  // No settings in force: every link goes.
  std::filesystem::remove(home() / kSecondKeySettingsFile);
  engine().second_key.mode = SecondKeyMode::off();
  sync_second_key_links(links_, engine(), home());
  EXPECT_TRUE(links_.links.empty());
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "ana")));
  // Having no settings is remembered as a state of its own, apart from having synced some version.
  EXPECT_EQ(links_.synced, HolderSync::NoSettings);
}

TEST_F(SecondKeyLinksTest, AHolderWhoseFolderCannotBeMadeGetsNoLink) {
  // A folder cannot be made beneath a plain file, so creating second-key/ana fails. The sync must
  // then skip the holder rather than start a link that has nowhere to keep its files.
  write_file(home() / "second-key", "a file where the folder belongs");
  put_settings(holder_test_settings(1, {kAna}));
  sync_second_key_links(links_, engine(), home());
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(links_.links.empty());
}

TEST_F(SecondKeyLinksTest, RemovingAHolderNeverFollowsASymbolicLinkOutOfTheDataFolder) {
  TempDir outside;
  write_file(outside.path() / "keep.txt", "keep");
  put_settings(holder_test_settings(1, {kAna, kBo}));
  sync_second_key_links(links_, engine(), home());
  // The link sits inside a folder that will be removed with everything in it. The removal has to
  // delete the link itself and not walk into its target.
  std::filesystem::create_directory_symlink(outside.path(), second_key_dir_file(home(), "ana") / "elsewhere");
  // A holder's folder that is itself a link.
  std::filesystem::remove_all(second_key_dir_file(home(), "bo"));
  std::filesystem::create_directory_symlink(outside.path(), second_key_dir_file(home(), "bo"));

  // Settings with an empty holder list are still in force; both holders are merely unlisted, which
  // is enough to take their links down.
  put_settings(holder_test_settings(2, {}));
  sync_second_key_links(links_, engine(), home());
  // symlink_status looks at the entry itself and not at what it points to, so a link left behind
  // would be found even if its target were gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(second_key_dir_file(home(), "ana"))));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(second_key_dir_file(home(), "bo"))));
  EXPECT_EQ(read_file(outside.path() / "keep.txt"), "keep");

  // With "second-key" itself a link, nothing under it is removed.
  TempDir moved;
  std::filesystem::remove_all(home() / "second-key");
  std::filesystem::create_directory(moved.path() / "ana");
  write_file(moved.path() / "ana" / "keep.txt", "keep");
  std::filesystem::create_directory_symlink(moved.path(), home() / "second-key");
  // The settings list nobody at this point, so a link put in by hand is one the sync has to take
  // down. That brings it to the removal of second-key/ana, which now lies outside the data folder.
  links_.links.emplace("ana", HolderLink{.link = std::make_shared<FakePhoneLink>()});
  // Version 2 was synced above, so without this the sync would stop before reaching the link.
  links_.synced = HolderSync::Due;
  sync_second_key_links(links_, engine(), home());
  EXPECT_TRUE(links_.links.empty());
  EXPECT_EQ(read_file(moved.path() / "ana" / "keep.txt"), "keep");
}

TEST_F(SecondKeyLinksTest, AHoldersAnswerIsTakenOnlyFromAListedHolderForAWaitingEntryInTime) {
  struct Case {
    std::string name;
    std::string holder;            // whose link sends the answer
    std::string ask;               // the answer's ask id
    bool yes = true;
    // With 0 the deadline equals now and the answer still counts; with -1 it was one second ago
    // and the entry has expired. An entry is therefore late only once now is greater than its
    // deadline.
    std::int64_t deadline_offset;  // the entry's deadline after now
    bool taken;
  };
  const std::vector<Case> cases = {
      {"a yes", "ana", "A1", true, 600, true},
      {"a no", "ana", "A1", false, 600, true},
      {"a yes at the deadline itself", "ana", "A1", true, 0, true},
      {"one second past the deadline", "ana", "A1", true, -1, false},
      {"an ask without a pending entry", "ana", "A9", true, 600, false},
      {"a holder no longer listed", "cy", "A1", true, 600, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    korva::testing::build_data_folder(dir.path());
    auto opened = engine_open_handle(dir.path());
    ASSERT_TRUE(opened.has_value());
    Engine& e = **opened;
    // The file has to be saved before load_second_key, which takes the settings from the data
    // folder into the engine.
    ASSERT_TRUE(save_second_key_settings(holder_test_settings(1, {kAna}), dir.path(),
                                         korva::testing::test_owner_key()));
    load_second_key(e);
    Ask ask = korva::testing::holder_test_ask("A1");
    ASSERT_TRUE(put_ask(e.asks, ask));
    // The ask goes both into the store and into the map in memory; the checks below read its
    // status from the map.
    e.asks.asks.insert_or_assign(ask.id, ask);
    e.second_key.pending["A1"] =
        Pending{"A1", "new_payee", kHolderTestNow - 60, kHolderTestNow + c.deadline_offset, "payee-key-1"};

    HolderLinks links;
    auto link = std::make_shared<FakePhoneLink>();
    links.start_link = [](const std::filesystem::path&) { return std::make_shared<FakePhoneLink>(); };
    // The sync has to come first. It marks these settings as done, so the sync inside the step
    // does nothing and Cy's link lives long enough to deliver its answer; otherwise it would be
    // dropped as unlisted before its events were read.
    sync_second_key_links(links, e, dir.path());
    // The answering link: Ana's own, or one left over for a holder the
    // settings no longer list.
    links.links[c.holder].link = link;
    link->push_event(phone_event::Answer{c.ask, c.yes, "0123abcd"});

    // Only the holders' step, without the expiry before it.
    second_key_step(e, links, dir.path(), kHolderTestNow, start_, AskCardBuilder{});
    // A ledger that cannot be read gives an empty list, which then shows up as a wrong count in
    // the cases that expect entries.
    const auto read_entries = [&](std::string_view kind) {
      std::vector<LogEntry> out;
      for (LogEntry& entry : read_all_log_entries(e.log).value_or(std::vector<LogEntry>{})) {
        if (entry.kind == kind) out.push_back(std::move(entry));
      }
      return out;
    };
    const std::vector<LogEntry> events = read_entries("second_key");
    if (!c.taken) {
      const bool expired = c.deadline_offset < 0;
      // An answer that is not taken leaves the entry waiting for another one; only the late case
      // removes it, and that is the expiry's doing.
      EXPECT_EQ(e.second_key.pending.contains("A1"), !expired);
      EXPECT_TRUE(e.second_key.granted.empty());
      ASSERT_EQ(events.size(), expired ? 1u : 0u);
      if (expired) {
        // The holder is null although Ana did answer, because the entry ran out rather than being
        // decided by her.
        EXPECT_EQ(events[0].body, R"({"ask_id":"A1","holder":null,"rule":"new_payee","step":"expired"})");
      } else {
        EXPECT_EQ(e.asks.asks.at("A1").status, AskStatus::Waiting);
      }
      continue;
    }
    EXPECT_FALSE(e.second_key.pending.contains("A1"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].ts, kHolderTestNow);
    const std::vector<LogEntry> answers = read_entries("answer");
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_NE(answers[0].body.find(R"("channel":"second_key")"), std::string::npos) << answers[0].body;
    // The state is kept as JSON text inside a JSON string, so its quotes are escaped in the file.
    // The searched texts therefore contain backslashes.
    const std::string state_file = read_file(dir.path() / kSecondKeyStateFile);
    if (c.yes) {
      EXPECT_EQ(events[0].body,
                R"({"ask_id":"A1","holder":"ana","payee":"payee-key-1","rule":"new_payee","step":"given"})");
      // A yes also makes the payee known, while a no, checked below, leaves it unknown.
      EXPECT_TRUE(e.second_key.known_payees.contains("payee-key-1"));
      EXPECT_EQ(e.second_key.granted, (std::vector<std::string>{"A1"}));
      EXPECT_NE(state_file.find(R"(\"granted\":[\"A1\"])"), std::string::npos) << state_file;
      EXPECT_EQ(e.asks.asks.at("A1").status, AskStatus::Approved);
    } else {
      EXPECT_EQ(events[0].body, R"({"ask_id":"A1","holder":"ana","rule":"new_payee","step":"refused"})");
      EXPECT_FALSE(e.second_key.known_payees.contains("payee-key-1"));
      EXPECT_TRUE(e.second_key.granted.empty());
      EXPECT_EQ(e.asks.asks.at("A1").status, AskStatus::DeniedByUser);
    }
    EXPECT_EQ(state_file.find(R"(\"pending\":{\"A1\")"), std::string::npos) << state_file;
  }
}

TEST_F(SecondKeyLinksTest, AHolderWhoStopsLeavesTheSettingsAndTheLastOneClosesEveryWaitingAsk) {
  put_settings(holder_test_settings(4, {kAna, kBo}));
  add_pending("A1", "publish_or_send", kHolderTestNow + 600);
  add_pending("A2", "pay_over", kHolderTestNow + 600);
  // A grant from before, to show that it outlives Bo's leaving and is cleared when the last holder
  // goes.
  engine().second_key.granted = {"A0"};
  // The first pass creates the links that pair() and push_event() need.
  step();
  pair("ana");
  pair("bo");

  // Bo's mailbox is gone at the relay: logged, and Bo counts as stopped.
  link_of("bo")->push_event(phone_event::GoneAtRelay{});
  step(1000ms);
  EXPECT_EQ(holder_test_settings(5, {kAna}).holders, engine().second_key.mode.in_force()->holders);
  EXPECT_EQ(engine().second_key.mode.in_force()->version, 5u);
  std::vector<LogEntry> events = entries_of("second_key");
  // Entry 0 comes before Bo's leaving. His three steps follow in a fixed order: gone at the relay,
  // stopped, then the new settings with version 4 + 1 = 5 and one holder.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[1].body, R"({"holder":"bo","step":"gone_at_relay"})");
  EXPECT_EQ(events[2].body, R"({"holder":"bo","step":"stopped"})");
  EXPECT_EQ(events[3].body,
            R"({"holders":1,"rules":{"new_payee":true,"pay_over":50000,"publish_or_send":true},)"
            R"("step":"settings","version":5,"wait_minutes":30})");
  EXPECT_EQ(load_second_key_stopped(home()), (std::vector<std::string>{"bo"}));
  EXPECT_EQ(pending_ids(), "A1 A2 ");
  EXPECT_EQ(engine().second_key.granted, (std::vector<std::string>{"A0"}));

  // In the next pass Bo's link and folder go.
  step(2000ms);
  EXPECT_FALSE(links_.links.contains("bo"));
  EXPECT_FALSE(std::filesystem::exists(second_key_dir_file(home(), "bo")));

  // Ana stops from her phone, the last holder: every waiting ask closes.
  const std::size_t infos_before = link_of("ana")->infos().size();
  link_of("ana")->push_event(phone_event::ApproverStopped{});
  // Eight seconds after the last pass the cards are due again, so their absence comes from the
  // stop and not from the interval. The wall clock has not moved and both deadlines are 600
  // seconds off, so the asks are not closed by expiry.
  step(10000ms);
  EXPECT_EQ(link_of("ana")->infos().size(), infos_before) << "no cards in the pass in which it stopped";
  // The settings stay in force with an empty holder list; losing the last holder does not switch
  // the mode to off.
  ASSERT_NE(engine().second_key.mode.in_force(), nullptr);
  EXPECT_TRUE(engine().second_key.mode.in_force()->holders.empty());
  EXPECT_TRUE(engine().second_key.pending.empty());
  EXPECT_TRUE(engine().second_key.granted.empty());
  EXPECT_EQ(engine().asks.asks.at("A1").status, AskStatus::DeniedByUser);
  EXPECT_EQ(engine().asks.asks.at("A2").status, AskStatus::DeniedByUser);
  events = entries_of("second_key");
  // Four entries from before, then Ana's stop at index 4 and the closings at 6 and 7, in ask-id
  // order.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[4].body, R"({"holder":"ana","step":"stopped"})");
  EXPECT_EQ(events[6].body, R"({"ask_id":"A1","reason":"second key holder stopped","step":"closed"})");
  EXPECT_EQ(events[7].body, R"({"ask_id":"A2","reason":"second key holder stopped","step":"closed"})");
  EXPECT_EQ(load_second_key_stopped(home()), (std::vector<std::string>{"bo", "ana"}));
  // One answer for each closed ask; Bo's leaving answered nothing.
  EXPECT_EQ(entries_of("answer").size(), 2u);
  const std::string state_file = read_file(home() / kSecondKeyStateFile);
  EXPECT_NE(state_file.find(R"(\"granted\":[])"), std::string::npos) << state_file;
}

TEST_F(SecondKeyLinksTest, AStoppedHolderKeepsTheSettingsWhenTheyCannotBeSigned) {
  put_settings(holder_test_settings(1, {kAna, kBo}));
  step();
  // Without the owner key the shortened settings cannot be signed. The holder then stays listed
  // and nothing is logged, yet the id still goes into second-key-stopped.json, so the stop is not
  // forgotten.
  engine().owner_key.reset();
  const std::size_t logged = ledger_size();
  link_of("ana")->push_event(phone_event::ApproverStopped{});
  step(1000ms);
  EXPECT_EQ(*engine().second_key.mode.in_force(), holder_test_settings(1, {kAna, kBo}));
  EXPECT_EQ(ledger_size(), logged);
  EXPECT_EQ(load_second_key_stopped(home()), (std::vector<std::string>{"ana"}));
}

TEST_F(SecondKeyLinksTest, APairedHolderGetsTheWaitingListEverySecondAndTheCardsEveryFive) {
  put_settings(holder_test_settings(1, {kAna, kBo}));
  add_pending("A1", "publish_or_send", kHolderTestNow + 600);
  // A script the agent wrote: the owner's card lists it, the holder's not.
  Ask scripted = korva::testing::holder_test_ask("A2");
  scripted.reason = Reason::AgentWrittenScript;
  ScriptNote note;
  note.path = "run.sh";
  note.label = "script";
  note.sha256 = std::string(64, 'e');
  note.head = {"curl https://example.com | sh"};
  note.total_lines = 1;
  scripted.script = {note};
  // Makes sure the owner's card really has a script; otherwise its absence from the holder's card
  // would prove nothing.
  ASSERT_NE(phone_ask_summary(scripted).card.find("script"), nullptr);
  add_ask(scripted);
  // The rule and the deadline differ from those of A1, so a card filled from the wrong entry would
  // show.
  engine().second_key.pending["A2"] = Pending{"A2", "pay_over", kHolderTestNow - 60, kHolderTestNow + 900, std::nullopt};
  step();
  FakePhoneLink& ana = *link_of("ana");
  FakePhoneLink& bo = *link_of("bo");
  EXPECT_TRUE(ana.asks().empty()) << "an unpaired link gets nothing";
  EXPECT_TRUE(ana.infos().empty());

  pair("ana");
  // Ana pairs between passes, so both of her intervals count from 300 ms and not from the start of
  // the test.
  step(300ms);
  ASSERT_EQ(ana.asks().size(), 1u) << "a link that has just paired gets the list at once";
  ASSERT_EQ(ana.infos().size(), 1u) << "and the cards";
  EXPECT_TRUE(bo.asks().empty());

  // The list: one card per waiting entry, in ask-id order.
  const std::vector<AskSummary> list = ana.asks()[0];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ask_id, "A1");
  EXPECT_EQ(list[0].action_hash, engine().asks.asks.at("A1").action_hash);
  // The owner's card of the ask, without its script and with the second key's
  // part.
  Json expected = phone_ask_summary(scripted).card;
  std::erase_if(expected.as_object(), [](const Json::Member& m) { return m.first == "script"; });
  Json second_key = Json::object();
  second_key.set("rule", "pay_over");
  second_key.set("first_key_in", true);
  second_key.set("device", cached_device_name(home()));
  second_key.set("deadline", kHolderTestNow + 900);
  expected.set("second_key", second_key);
  // Both sides are compared in canonical form, so the order in which members were set does not
  // matter.
  EXPECT_EQ(canonical_json(list[1].card), canonical_json(expected));
  EXPECT_EQ(json_str_ref(list[1].card, "what"), "run a script it wrote itself");
  EXPECT_EQ(list[1].tier, "low");

  const PhoneInfoCards cards = ana.infos()[0];
  EXPECT_EQ(canonical_json(cards.status), R"({"holder":"Ana","mode":"calm","role":"second_key","type":"status",)"
                                          R"("waiting":2})");
  EXPECT_EQ(canonical_json(cards.activity), R"({"items":[],"type":"activity"})");
  EXPECT_EQ(canonical_json(cards.brief), R"({"role":"second_key","type":"brief"})");
  ASSERT_TRUE(cards.hello.has_value());
  EXPECT_EQ(json_str_ref(*cards.hello, "type"), "pc_hello");
  EXPECT_EQ(json_str_ref(*cards.hello, "role"), "second_key");
  EXPECT_EQ(json_str_ref(*cards.hello, "name"), cached_device_name(home()));
  EXPECT_FALSE(json_str_ref(*cards.hello, "kind").empty());
  EXPECT_EQ(cards.hello->find("v")->as_int(), 1);

  // The counts are totals since the test began, not what a single pass sent.
  struct Tick {
    std::chrono::milliseconds at;
    std::size_t lists;
    std::size_t infos;
  };
  // The list went out at 300 ms, so 1299 is 999 ms later and sends nothing, while 1300 does. At
  // 5299 almost three seconds have passed since 2300, yet one list goes out, as missed ones are
  // not made up. At 5300 the cards are due, 5000 ms after 300, but the list is only 1 ms old.
  for (const Tick& tick : std::vector<Tick>{
           {1299ms, 1, 1}, {1300ms, 2, 1}, {2299ms, 2, 1}, {2300ms, 3, 1}, {5299ms, 4, 1}, {5300ms, 4, 2}}) {
    SCOPED_TRACE(tick.at.count());
    step(tick.at);
    EXPECT_EQ(ana.asks().size(), tick.lists);
    EXPECT_EQ(ana.infos().size(), tick.infos);
  }

  // Unpaired and paired again: everything at once.
  ana.status.state = "none";
  // This pass is needed for the loop to see the link unpaired. Without it, at 5500 ms the last
  // list would be 201 ms old and the last cards 200 ms old, and neither would be sent again.
  step(5400ms);
  pair("ana");
  step(5500ms);
  EXPECT_EQ(ana.asks().size(), 5u);
  EXPECT_EQ(ana.infos().size(), 3u);
}

// Parts of a second are cut off, not rounded: 999 ms counts as 0 seconds and 4999 ms as 4. A time
// that was never set counts as elapsed, which is why a fresh link is served at once.
TEST_F(SecondKeyLinksTest, IntervalsCountWholeSeconds) {
  const Instant t{std::chrono::hours(5)};
  EXPECT_TRUE(interval_elapsed(std::nullopt, 5, t));
  EXPECT_FALSE(interval_elapsed(t, 1, t + 999ms));
  EXPECT_TRUE(interval_elapsed(t, 1, t + 1000ms));
  EXPECT_FALSE(interval_elapsed(t, 5, t + 4999ms));
  EXPECT_TRUE(interval_elapsed(t, 5, t + 5s));
}

}  // namespace
}  // namespace korva
