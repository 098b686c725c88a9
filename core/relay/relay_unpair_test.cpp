/*
 * Runs the unpair queue against a test relay that records its requests and can be told to answer
 * differently or to wait. Each test has its own data folder and relay, with the relay's clock and
 * the service's clock set to the same instant. Most tests queue entries, run relay_unpair_worker
 * on the test's own thread and then look at what is left in the file and what the relay received.
 * Others write the file by hand, to reach contents that the queue's own functions would not
 * produce.
 */
#include "core/relay/relay_unpair.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/clock.hpp"
#include "testing/relay/test_relay.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::RelayReplyOverride;
using testing::RelayRoute;
using testing::TestRelay;

// The expected file texts spell out times derived from this one, such as 1749999990 for ten
// seconds earlier, so changing it means changing them too.
constexpr std::int64_t kNow = 1'750'000'000;
const std::string kMbA = "0123456789abcdef0123456789abcdef";
const std::string kMbB = "fedcba9876543210fedcba9876543210";
const std::string kMbC = "00000000111111112222222233333333";

// Repeats one byte through the whole seed, so tests can tell keys apart by a single number.
ed25519::Seed seed_of(std::uint8_t fill) {
  ed25519::Seed seed{};
  seed.fill(fill);
  return seed;
}

// Replaces the file's content without going through the queue's own save, so broken text can be
// planted. Binary mode keeps the bytes exact.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be read gives a marker text, so a comparison fails with a readable message.
std::string file_text(const std::filesystem::path& path) { return read_file_text(path).value_or("<missing>"); }

// Reads through the loader under test: elements it skips do not show up, and the order is the
// file's.
std::vector<std::string> queued_mailboxes(const std::filesystem::path& dir) {
  std::vector<std::string> ids;
  for (const UnpairJob& job : load_relay_unpair_queue(dir)) ids.push_back(job.mb);
  return ids;
}

// The fixture shared by the tests. The members work on one data folder and one relay; a mailbox is
// known to the relay only after hold(), while enqueue() touches just the file.
class RelayUnpairTest : public ::testing::Test {
 protected:
  // The signed time comes from the service's clock, so the relay is set to the same instant as
  // clock_ below.
  RelayUnpairTest() { relay_.set_clock(kNow); }

  // A mailbox the relay holds, registered with the key of the seed.
  void hold(const std::string& mb, std::uint8_t fill) { relay_.add_mailbox(mb, ed25519::public_key_from_seed(seed_of(fill))); }
  // For the relay to accept the signature of a mailbox it holds, the fill must be the one given to
  // hold().
  void enqueue(const std::string& mb, std::uint8_t fill, std::int64_t since) {
    enqueue_relay_unpair(home_.path(), relay_.address(), mb, seed_of(fill), since);
  }
  std::filesystem::path queue_file() const { return relay_unpair_json_path(home_.path()); }

  // Picks out the unpair requests in the order the relay recorded them.
  std::vector<testing::RelayRecord> unpairs() const {
    std::vector<testing::RelayRecord> found;
    for (const auto& record : relay_.requests()) {
      if (record.route == RelayRoute::Unpair) found.push_back(record);
    }
    return found;
  }

  testing::TempDir home_;
  TestRelay relay_;
  ScopedTestClock clock_{kNow};
};

TEST_F(RelayUnpairTest, FileFormAndDeduplication) {
  enqueue(kMbA, 0xAB, kNow - 10);
  enqueue(kMbB, 0x01, kNow);
  enqueue(kMbA, 0xCD, kNow + 50);  // the same mailbox again changes nothing
  // The whole text is compared, which pins the key order, the absence of spaces and the lowercase
  // hex. The first entry still has seed 0xAB and its old time, so the third call replaced neither.
  EXPECT_EQ(file_text(queue_file()),
            R"([{"relay":")" + relay_.address() + R"(","mb":")" + kMbA + R"(","sig_seed":")" +
                hex_lower(seed_of(0xAB)) + R"(","since":1749999990},{"relay":")" + relay_.address() + R"(","mb":")" +
                kMbB + R"(","sig_seed":")" + hex_lower(seed_of(0x01)) + R"(","since":1750000000}])");
  struct stat info {};
  ASSERT_EQ(::stat(queue_file().c_str(), &info), 0);
  // The mask leaves the permission bits alone; 0600 means that the owner may read and write and
  // others have no access.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto queue = load_relay_unpair_queue(home_.path());
  ASSERT_EQ(queue.size(), 2u);
  // The comparison covers every field, so it also shows that the seed survives the trip through
  // hex.
  EXPECT_EQ(queue[0], (UnpairJob{relay_.address(), kMbA, seed_of(0xAB), kNow - 10}));
}

TEST_F(RelayUnpairTest, QueuingFromTheLinkState) {
  const std::string seed64 = hex_lower(seed_of(0x11));
  struct Case {
    std::string name;
    std::optional<std::string> relay_json;  // none: no file
    bool queued;
  };
  // The seed cases sit around the exact length: dropping two digits leaves 31 bytes, adding "11"
  // makes 33. The first two cases differ only in the state, which plays no part in queuing.
  for (const Case& c : std::vector<Case>{
           {"paired", R"({"state":"paired","relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":")" + seed64 + R"("})", true},
           {"still pairing", R"({"state":"pairing","relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":")" + seed64 + R"("})", true},
           {"seed in capitals", R"({"relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":"ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB"})", true},
           {"state none", R"({"state":"none"})", false},
           {"seed of 62 digits", R"({"relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":")" + seed64.substr(2) + R"("})", false},
           {"seed of 66 digits", R"({"relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":")" + seed64 + R"(11"})", false},
           {"seed not hex", R"({"relay":"https://r.example","mb":")" + kMbA + R"(","sig_seed":")" + std::string(64, 'g') + R"("})", false},
           {"mb a number", R"({"relay":"https://r.example","mb":5,"sig_seed":")" + seed64 + R"("})", false},
           {"no relay", R"({"mb":")" + kMbA + R"(","sig_seed":")" + seed64 + R"("})", false},
           {"not JSON", "{relay", false},
           {"no file", std::nullopt, false},
       }) {
    SCOPED_TRACE(c.name);
    // Fresh folders for each case, as a mailbox queued by an earlier one would otherwise still be
    // there.
    testing::TempDir link;
    testing::TempDir data;
    if (c.relay_json) write_text(link / "relay.json", *c.relay_json);
    queue_relay_unpair(link.path(), data.path(), kNow);
    EXPECT_EQ(queued_mailboxes(data.path()), c.queued ? std::vector<std::string>{kMbA} : std::vector<std::string>{});
  }
}

TEST_F(RelayUnpairTest, ReadingTheFile) {
  const std::string seed64 = hex_lower(seed_of(0x22));
  // The time is pasted in as raw JSON, so a case can pass a fraction, a quoted number or
  // 9223372036854775808, which is one more than a signed 64-bit integer holds. The largest value
  // that fits, 9223372036854775807, must be read. The extra key "x" must not matter.
  auto entry = [&](const std::string& mb, const std::string& seed, const std::string& since) {
    return R"({"since":)" + since + R"(,"sig_seed":")" + seed + R"(","mb":")" + mb + R"(","relay":"https://r.example","x":1})";
  };
  // Whole entries are read in file order with keys in any order; every
  // other element is skipped.
  write_text(queue_file(), "[" + entry(kMbA, seed64, "-5") + "," + entry("bad1", seed64.substr(2), "1") + "," +
                               entry("bad2", seed64 + "00", "1") + "," + entry("bad3", seed64, "1.0") + "," +
                               entry("bad4", seed64, "\"1\"") + "," + entry("bad5", seed64, "9223372036854775808") +
                               R"(,{"mb":"bad6"},[1,2],null,)" + entry(kMbB, seed64, "9223372036854775807") + "]");
  EXPECT_EQ(queued_mailboxes(home_.path()), (std::vector<std::string>{kMbA, kMbB}));

  // One valid JSON value that is not an array, then plain text, an empty file and an array that is
  // cut short.
  for (const std::string text : {R"({"relay":"x","mb":"y"})", "not json", "", "[1,"}) {
    SCOPED_TRACE(text);
    write_text(queue_file(), text);
    EXPECT_TRUE(load_relay_unpair_queue(home_.path()).empty());
    // A worker finds nothing to send and leaves the file as it is.
    relay_unpair_worker(home_.path());
    // An empty queue confirms nothing, so the worker returns before its save, which would have
    // deleted the file.
    EXPECT_EQ(file_text(queue_file()), text);
  }
  EXPECT_TRUE(relay_.requests().empty());
}

TEST_F(RelayUnpairTest, WhatTheRelayAnswersDecides) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> staged;  // none: the relay's own answer
    bool removed;
  };
  // Only 200 and 404 settle an entry. The other success codes, 201 and 204, are here to show that
  // a range check from 200 to 299 would be wrong.
  for (const Case& c : std::vector<Case>{
           {"removed by the relay", std::nullopt, true},
           {"200", 200, true},
           {"404", 404, true},
           {"201", 201, false},
           {"204", 204, false},
           {"500", 500, false},
       }) {
    SCOPED_TRACE(c.name);
    // Registered again for each case, since the first one has the relay really remove the mailbox.
    hold(kMbA, 0x33);
    enqueue(kMbA, 0x33, kNow);
    if (c.staged) relay_.set_next_reply(RelayRoute::Unpair, RelayReplyOverride{.status = *c.staged, .body = "{}"});
    relay_unpair_worker(home_.path());
    // The queue holds a single entry, so a confirmed one leaves it empty and the file is deleted.
    EXPECT_EQ(std::filesystem::exists(queue_file()), !c.removed);
    // Clears what a refused case left behind; otherwise the next enqueue of the same mailbox would
    // be ignored as a duplicate.
    save_relay_unpair_queue(home_.path(), {});
  }
  // Every request was the signed unpair of that mailbox, with no body.
  const auto sent = unpairs();
  // Six cases with one pass each: a refused request is not repeated within its pass.
  ASSERT_EQ(sent.size(), 6u);
  for (const auto& record : sent) {
    EXPECT_EQ(record.target, "/r/" + kMbA + "/unpair");
    EXPECT_EQ(record.body, "");
    EXPECT_TRUE(record.sig_ok);
  }
}

TEST_F(RelayUnpairTest, OnePassSendsEachEntryOnce) {
  hold(kMbA, 0x01);  // removed there: 200
  // kMbB is unknown there: 404, also done.
  enqueue(kMbA, 0x01, kNow - 3);
  enqueue(kMbB, 0x02, kNow - 2);
  // A relay that refuses the connection keeps its entry, and does not stop
  // the others.
  const std::uint16_t closed_port = [] {
    // The relay is destroyed when the lambda returns, which leaves a port number where nothing
    // listens any more.
    TestRelay gone;
    return gone.port();
  }();
  enqueue_relay_unpair(home_.path(), "http://127.0.0.1:" + std::to_string(closed_port), kMbC, seed_of(0x03), kNow - 1);
  // A relay behind a login page keeps its entry too.
  relay_.set_next_reply(RelayRoute::Unpair, RelayReplyOverride{.raw = "HTTP/1.1 302 Found\r\nLocation: https://x.cloudflareaccess.com/\r\n\r\n"});
  const std::string mb_d = "dddddddddddddddddddddddddddddddd";
  enqueue(mb_d, 0x04, kNow);
  // The order of sending is the file's: the staged reply goes to kMbA.
  relay_unpair_worker(home_.path());
  // In the first pass kMbA gets the staged redirect and stays, kMbB and mb_d are unknown and
  // leave, and kMbC cannot connect and stays.
  EXPECT_EQ(queued_mailboxes(home_.path()), (std::vector<std::string>{kMbA, kMbC}));
  // The staged reply is used up, so kMbA now gets the relay's own 200 and only the unreachable
  // entry remains.
  relay_unpair_worker(home_.path());
  EXPECT_EQ(queued_mailboxes(home_.path()), std::vector<std::string>{kMbC});
  EXPECT_EQ(send_relay_unpairs(load_relay_unpair_queue(home_.path())), std::vector<std::string>{});

  // Starts over with one entry that the relay does not know, to show that a 404 on the last entry
  // also deletes the file.
  save_relay_unpair_queue(home_.path(), {{relay_.address(), kMbB, seed_of(0x02), kNow}});
  relay_unpair_worker(home_.path());
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

TEST_F(RelayUnpairTest, UnpairQueuedWhileAWorkerWaitsSurvives) {
  hold(kMbA, 0x05);
  enqueue(kMbA, 0x05, kNow);
  relay_.hold_next(RelayRoute::Unpair);
  std::thread worker([&] { relay_unpair_worker(home_.path()); });
  // Waits until the worker's request is at the relay. The worker has then loaded its list and not
  // yet read the file again, which is the gap this test is about.
  relay_.wait_held();
  // The lock is free while the worker waits on the relay.
  enqueue(kMbB, 0x06, kNow + 1);
  // Reached only if the enqueue above could take the lock; a worker that kept it while sending
  // would leave the test stuck there.
  relay_.release();
  worker.join();
  // A worker that saved its first list without the confirmed entry would have lost kMbB.
  EXPECT_EQ(queued_mailboxes(home_.path()), std::vector<std::string>{kMbB});
}

TEST_F(RelayUnpairTest, StartUpPruneGivesUpAfterThirtyDays) {
  auto ledger = open_log_db(home_ / "log.db");
  ASSERT_TRUE(ledger.has_value());
  hold(kMbB, 0x08);
  enqueue(kMbA, 0x07, kNow - kUnpairGiveUpSecs);      // exactly 30 days: given up
  enqueue(kMbB, 0x08, kNow - kUnpairGiveUpSecs + 1);  // a second younger: kept
  enqueue(kMbC, 0x09, kNow + 3600);                   // from the future: kept
  const auto given_up = prune_relay_unpair_queue(home_.path(), &*ledger, kNow);
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0].mb, kMbA);
  EXPECT_EQ(queued_mailboxes(home_.path()), (std::vector<std::string>{kMbB, kMbC}));
  const auto entries = read_all_log_entries(*ledger);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].kind, "phone");
  EXPECT_EQ((*entries)[0].ts, kNow);
  // The stored body has its keys in alphabetical order, although the code sets "step" first.
  EXPECT_EQ((*entries)[0].body, R"({"mailbox":")" + kMbA + R"(","step":"unpair_gave_up"})");

  // What is left is sent: the younger one is removed at the relay, the one
  // from the future is unknown there.
  relay_unpair_worker(home_.path());
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
  // The entry that was given up is never sent, so only two requests arrive, the kept ones in file
  // order.
  ASSERT_EQ(unpairs().size(), 2u);
  EXPECT_EQ(unpairs()[0].target, "/r/" + kMbB + "/unpair");
  EXPECT_TRUE(unpairs()[0].sig_ok);
  EXPECT_TRUE(relay_.mailbox(kMbB)->removed);
}

TEST_F(RelayUnpairTest, PruneWithoutEngineOrOldEntries) {
  // Nothing old: the file is not written (a skipped element stays in it).
  const std::string text = R"([{"relay":"x","mb":")" + kMbA + R"(","sig_seed":")" + hex_lower(seed_of(1)) +
                           R"(","since":1749999999},{"skipped":true}])";
  // The whole entry is one second old at kNow, so the first prune keeps it.
  write_text(queue_file(), text);
  EXPECT_TRUE(prune_relay_unpair_queue(home_.path(), nullptr, kNow).empty());
  EXPECT_EQ(file_text(queue_file()), text);
  // Without an engine the old entry is still dropped, and nothing logged;
  // with nothing left the file goes.
  EXPECT_EQ(prune_relay_unpair_queue(home_.path(), nullptr, kNow + kUnpairGiveUpSecs).size(), 1u);
  // By then the entry has waited 2592001 seconds. The element that the loader skips does not count
  // as kept, so the list to save is empty and the file is deleted.
  EXPECT_FALSE(std::filesystem::exists(queue_file()));
}

}  // namespace
}  // namespace korva
