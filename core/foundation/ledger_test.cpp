/*
 * Checks the single-connection behaviour of the hash-chained ledger: appending, reading, verifying
 * the chain and scanning recent decisions. Fixture tests open a database in their own temporary
 * folder, write through the public append call, then compare what comes back with exact entries
 * and with the head row kept in log_meta. Where a state cannot be reached through the public
 * calls, such as a damaged row, a pruning anchor or a missing table, raw SQL on the same
 * connection creates it. Sequence numbers in the expectations depend on the order of the appends,
 * so inserting an append into a test shifts the numbers after it.
 */
#include "core/foundation/ledger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const std::string kZeros(kZeroHash);

Json obj(Json::Object members) { return Json(std::move(members)); }

// GoogleTest builds a new fixture object for each test, so sequence numbers start again at 1 and a
// dropped table or a planted anchor never reaches another test.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_log_db(dir_ / "log.db");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs against an
    // unopened connection.
    ASSERT_TRUE(db) << db.error().text();
    db_ = std::move(*db);
  }

  // Appends and hands back the stored entry. A failure is recorded but is not fatal, because
  // ASSERT macros only work in functions returning void; the caller then goes on with a blank
  // entry. Tests that expect a refusal call append_log_entry directly instead.
  LogEntry append(std::string_view kind, Json body, std::int64_t ts) {
    auto e = append_log_entry(db_, kind, body, ts);
    EXPECT_TRUE(e) << (e ? "" : e.error().text());
    return e ? *e : LogEntry{};
  }

  // Appends `n` decisions with ts 1000, 1001, ...
  void append_many(int n) {
    for (int i = 0; i < n; ++i) append("decision", obj({{"i", i}}), 1000 + i);
  }

  // Reads the table again on each call rather than keeping a copy, so it reflects raw SQL run
  // since the last call. A failed read is recorded as a test failure and gives an empty list.
  std::vector<LogEntry> all() {
    auto entries = read_all_log_entries(db_);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().text());
    return entries ? *entries : std::vector<LogEntry>{};
  }

  // Gives nullopt when the key has no row, which is how tests assert that no head was written. A
  // row whose value cannot be read as text gives "?" instead, so the two cases stay apart.
  std::optional<std::string> meta(std::string_view key) {
    auto stmt = db_.prepare("SELECT v FROM log_meta WHERE k=?1");
    EXPECT_TRUE(stmt);
    EXPECT_TRUE(stmt->bind(1, key));
    if (!stmt->step().value_or(false)) return std::nullopt;
    return stmt->column_text(0).value_or("?");
  }

  void exec(std::string_view sql) {
    auto ok = db_.exec(sql);
    ASSERT_TRUE(ok) << ok.error().message;
  }

  // Plants the anchor with plain SQL, replacing the one before it, so that tests can store values
  // that are not even an envelope. The ASSERT lines leave only this helper, not the calling test.
  void set_anchor_row(std::string_view value) {
    auto stmt = db_.prepare("INSERT OR REPLACE INTO log_meta(k, v) VALUES('anchor', ?1)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, value));
    ASSERT_TRUE(stmt->run());
  }

  // An envelope around the payload; the ledger does not check signatures
  // when it appends, so the signature here is only well-formed hex.
  static std::string envelope(std::string_view payload) {
    // The lengths matter: 128 hex digits for the signature and 64 for the other field. Only the
    // payload differs between callers, so what a test observes comes from the payload alone.
    return signed_doc_write_compact(SignedDoc{std::string(payload), std::string(128, 'a'), std::string(64, 'b')});
  }

  // Members are destroyed in reverse order, so the connection goes before the folder that holds
  // its file. Keep dir_ declared first.
  testing::TempDir dir_;
  SqliteDb db_;
};

TEST(LedgerHash, IsStableForKnownEntries) {
  // Fixed values: proofs and outside checkers recompute these hashes, so any
  // change of the label or the byte layout must show up here.
  EXPECT_EQ(log_entry_hash(1, 1700000000, "decision", R"({"agent":"a1","n":1})", kZeroHash),
            "fdf28a05ce580f75dbedced97b1d90a95a86060c65003416533fc4f78f7992e6");
  // Negative numbers are hashed as two's complement; lengths count bytes.
  std::string prev;
  // Thirty-two times two digits gives 64 characters, the length of a real hash in hex.
  for (int i = 0; i < 32; ++i) prev += "ab";
  // The body is 10 bytes but 9 characters, since \xc4\x83 is one letter in UTF-8. A length counted
  // in characters would give another hash.
  EXPECT_EQ(log_entry_hash(-5, -1, "phone", "{\"t\":\"\xc4\x83\"}", prev),
            "ce01ab0549c6e436ea184826371cb1b6d3023ce660212bf70b3506c4671234e0");
  // The closing NUL belongs to the label and is counted in the 16. Building the label from a plain
  // C string would drop it and change the hashes.
  EXPECT_EQ(kLogDomainLabel.size(), 16u);
  EXPECT_EQ(kLogDomainLabel.back(), '\0');
}

TEST_F(LedgerTest, OpensInWalWithFullSyncAndReopens) {
  {
    // The inner block ends both statements before the append. They have been stepped once but not
    // run to completion.
    auto mode = db_.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode && mode->step().value_or(false));
    EXPECT_EQ(mode->column_text(0).value_or(""), "wal");
    auto sync = db_.prepare("PRAGMA synchronous");
    ASSERT_TRUE(sync && sync->step().value_or(false));
    EXPECT_EQ(sync->column_int64(0).value_or(-1), 2) << "FULL";
  }

  append("decision", Json::object(), 5);
  // The first connection is still open here. Finding one entry shows both that the append was
  // committed and that opening an existing ledger keeps its rows.
  auto again = open_log_db(dir_ / "log.db");
  ASSERT_TRUE(again);
  auto entries = read_all_log_entries(*again);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 1u);

  // SQLite cannot open a folder as a database file, which gives a failure to open that does not
  // depend on file permissions.
  std::filesystem::create_directory(dir_ / "folder.db");
  auto bad = open_log_db(dir_ / "folder.db");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LogError::Kind::Db);
}

// The expected hash is the one LedgerHash computes directly for the same seq, time, kind, body and
// zero link. The pair shows that append feeds exactly its stored fields to log_entry_hash. The
// head row has the form seq, colon, hash.
TEST_F(LedgerTest, FirstAppendStartsTheChainAndWritesTheHead) {
  LogEntry e = append("decision", obj({{"agent", "a1"}, {"n", 1}}), 1700000000);
  EXPECT_EQ(e.seq, 1);
  EXPECT_EQ(e.ts, 1700000000);
  EXPECT_EQ(e.kind, "decision");
  EXPECT_EQ(e.body, R"({"agent":"a1","n":1})");
  EXPECT_EQ(e.prev_hash, kZeros);
  EXPECT_EQ(e.hash, "fdf28a05ce580f75dbedced97b1d90a95a86060c65003416533fc4f78f7992e6");
  EXPECT_EQ(meta("head"), "1:" + e.hash);
  EXPECT_THAT(all(), ElementsAre(e));
}

// Walks kLogKinds, carrying the previous hash forward to check each link. The final head "16:..."
// also fixes the number of kinds, so adding a kind to the list means changing this test.
TEST_F(LedgerTest, EverySixteenKindsIsAcceptedAndLinked) {
  std::string prev = kZeros;
  std::int64_t seq = 0;
  for (std::string_view kind : kLogKinds) {
    LogEntry e = append(kind, Json::object(), 10);
    EXPECT_EQ(e.seq, ++seq) << kind;
    EXPECT_EQ(e.prev_hash, prev) << kind;
    prev = e.hash;
  }
  EXPECT_TRUE(is_log_kind("phone"));
  EXPECT_EQ(meta("head"), "16:" + prev);
}

TEST_F(LedgerTest, UnknownKindWritesNothing) {
  LogEntry first = append("answer", Json::object(), 1);
  // Near misses of real kinds: other case, plural, empty, a leading space, a hyphen for the
  // underscore, a trailing newline. Kinds are matched exactly, with no trimming or case folding,
  // and the error carries the refused text unchanged.
  for (std::string kind : {"Decision", "decisions", "", " decision", "second-key", "decision\n"}) {
    auto r = append_log_entry(db_, kind, Json::object(), 2);
    ASSERT_FALSE(r) << kind;
    EXPECT_EQ(r.error(), LogError::unknown_kind(kind));
  }
  EXPECT_THAT(all(), ElementsAre(first));
  EXPECT_EQ(meta("head"), "1:" + first.hash);

  // Refused before any database work: even a ledger without tables answers
  // UnknownKind rather than a database error.
  exec("DROP TABLE log_entries; DROP TABLE log_meta;");
  auto r = append_log_entry(db_, "decisions", Json::object(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LogError::Kind::UnknownKind);
}

// Order in the ledger comes from seq alone. The third entry is stamped 400 before the second and
// still links to it. The first two share time, kind and body, so only seq and the link can set
// their hashes apart.
TEST_F(LedgerTest, TimesNeedNotIncrease) {
  LogEntry a = append("decision", Json::object(), 500);
  LogEntry b = append("decision", Json::object(), 500);
  LogEntry c = append("decision", Json::object(), 100);
  EXPECT_EQ(b.seq, a.seq + 1);
  EXPECT_EQ(c.seq, b.seq + 1);
  EXPECT_EQ(c.prev_hash, b.hash);
  EXPECT_NE(a.hash, b.hash) << "the seq is part of the hash";
  EXPECT_TRUE(check_log_chain(all()));
}

// Uses two databases so that both entries are the first of their chain. Seq and link are then
// equal, and comparing whole entries, hash included, shows that members are sorted at every level
// before hashing, the nested "c" and "d" too.
TEST_F(LedgerTest, BodyMemberOrderDoesNotMatter) {
  auto other_db = open_log_db(dir_ / "other.db");
  ASSERT_TRUE(other_db);
  Json ab = obj({{"b", 1}, {"a", obj({{"d", Json(Json::Array{3})}, {"c", "x"}})}});
  Json ba = obj({{"a", obj({{"c", "x"}, {"d", Json(Json::Array{3})}})}, {"b", 1}});
  LogEntry x = append("grant", ab, 7);
  auto y = append_log_entry(*other_db, "grant", ba, 7);
  ASSERT_TRUE(y);
  EXPECT_EQ(x.body, R"({"a":{"c":"x","d":[3]},"b":1})");
  EXPECT_EQ(*y, x);
}

// An anchor stands for entries no longer in the table. With seq 41 in the anchor and no rows, the
// next entry is 42 and its link is the anchor's hash rather than zeros.
TEST_F(LedgerTest, AnchorContinuesAnEmptyChainOnly) {
  const std::string h(64, 'c');
  set_anchor_row(envelope(R"({"hash":")" + h + R"(","pruned_before_ts":1600000000,"seq":41})"));
  LogEntry e42 = append("pass", Json::object(), 1);
  EXPECT_EQ(e42.seq, 42);
  EXPECT_EQ(e42.prev_hash, h);
  EXPECT_EQ(meta("head"), "42:" + e42.hash);

  // Once entries exist the anchor is no longer consulted, even when it
  // changes or no longer reads.
  set_anchor_row(envelope(R"({"seq":7})"));
  // The anchor just written lacks two of its fields and would make an append to an empty table
  // fail. It succeeds because the stored entry 42 decides what comes next.
  LogEntry e43 = append("pass", Json::object(), 2);
  EXPECT_EQ(e43.seq, 43);
  EXPECT_EQ(e43.prev_hash, e42.hash);

  // The chain check continues from the anchor as its start link.
  EXPECT_TRUE(check_log_chain(all(), ChainLink{41, h}));
  // Without a start link the check expects the first entry to be 1, so it reports a gap at 42, the
  // entry it met.
  auto without_start = check_log_chain(all());
  ASSERT_FALSE(without_start);
  EXPECT_EQ(without_start.error(), (ChainBroken{ChainBreak::seq_gap, 42}));
}

TEST_F(LedgerTest, AnchorThatIsNoEnvelopeIsIgnored) {
  for (std::string_view value : {"not json", "{}", R"({"payload":"x","sig":"a"})", "[1,2,3]"}) {
    SCOPED_TRACE(value);
    // Emptying the table makes the next append consult the anchor again. The head row left by the
    // round before stays in log_meta, and the new entry is still number 1, so numbering does not
    // follow that row.
    exec("DELETE FROM log_entries");
    set_anchor_row(value);
    LogEntry e = append("decision", Json::object(), 1);
    EXPECT_EQ(e.seq, 1);
    EXPECT_EQ(e.prev_hash, kZeros);
  }
}

// The opposite of the case above: here the envelope reads but its payload does not. Falling back
// to seq 1 would start a second chain beside the pruned one, so the append fails and writes
// neither entry nor head.
TEST_F(LedgerTest, AnchorWithAnUnreadablePayloadBlocksAppendsOnAnEmptyTable) {
  set_anchor_row(envelope(R"({"seq":41,"hash":"ab"})"));
  auto r = append_log_entry(db_, "decision", Json::object(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LogError::Kind::Db);
  EXPECT_THAT(r.error().message(), HasSubstr("missing field `pruned_before_ts`"));
  EXPECT_TRUE(all().empty());
  EXPECT_EQ(meta("head"), std::nullopt);

  // All three fields are present this time, but seq is a string. It is refused rather than
  // converted to 41.
  set_anchor_row(envelope(R"({"seq":"41","hash":"ab","pruned_before_ts":0})"));
  r = append_log_entry(db_, "decision", Json::object(), 1);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("invalid type"));
}

// The array form takes its values in the order seq, hash, pruned_before_ts. Unknown members are
// ignored, while a missing field, a repeated field or text after the value makes the whole anchor
// unreadable.
TEST(LedgerAnchor, ReadsObjectAndArrayForms) {
  auto a = anchor_from_str(R"({"seq":41,"hash":"h","pruned_before_ts":-3,"extra":true})");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Anchor{41, "h", -3}));
  auto b = anchor_from_str(R"([41,"h",-3])");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, *a);
  EXPECT_FALSE(anchor_from_str(R"({"seq":41,"hash":"h"})"));
  EXPECT_FALSE(anchor_from_str(R"({"seq":41,"seq":42,"hash":"h","pruned_before_ts":0})"));
  EXPECT_FALSE(anchor_from_str(R"({"seq":41,"hash":"h","pruned_before_ts":0} x)"));
}

// The anchor's seq is the largest 64-bit signed value, so the following number does not exist. The
// append must report an error instead of wrapping to a negative seq.
TEST_F(LedgerTest, AnchorAtTheLargestSeqCannotBeContinued) {
  set_anchor_row(envelope(R"({"hash":"h","pruned_before_ts":0,"seq":9223372036854775807})"));
  auto r = append_log_entry(db_, "decision", Json::object(), 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LogError::Kind::Db);
  EXPECT_TRUE(all().empty());
}

TEST_F(LedgerTest, FailedAppendLeavesEntryAndHeadUnwritten) {
  LogEntry first = append("decision", Json::object(), 1);
  // Without the head table the entry's insert succeeds and the head's fails;
  // the transaction must take the entry back with it.
  exec("ALTER TABLE log_meta RENAME TO log_meta_gone");
  auto r = append_log_entry(db_, "decision", Json::object(), 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LogError::db("no such table: log_meta"));
  EXPECT_THAT(all(), ElementsAre(first));

  // The connection is usable again afterwards.
  exec("ALTER TABLE log_meta_gone RENAME TO log_meta");
  // Seq 2 and the matching head show that the failed attempt used up no number.
  LogEntry second = append("decision", Json::object(), 3);
  EXPECT_EQ(second.seq, 2);
  EXPECT_EQ(meta("head"), "2:" + second.hash);
}

TEST_F(LedgerTest, FailedAppendCanLeaveATraceInTheLogFile) {
  const auto log = dir_ / "korvad.log";
  auto ok = append_log_entry_or_log(db_, dir_.path(), "decision", Json::object(), 1);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->seq, 1);
  EXPECT_FALSE(std::filesystem::exists(log)) << "a good append writes no line";

  // The two failures happen at different stages: this kind is refused before any database work,
  // while the next append fails when it reaches the missing head table. Both must leave a line,
  // and the caller still receives the error.
  EXPECT_FALSE(append_log_entry_or_log(db_, dir_.path(), "decisions", Json::object(), 2));
  exec("DROP TABLE log_meta");
  EXPECT_FALSE(append_log_entry_or_log(db_, dir_.path(), "answer", Json::object(), 3));
  std::string text = testing::read_file(log);
  EXPECT_THAT(text, HasSubstr("ledger append failed: kind decisions: UnknownKind(\"decisions\")\n"));
  EXPECT_THAT(text, HasSubstr("ledger append failed: kind answer: Db(\"no such table: log_meta\")\n"));

  // Without a data folder nothing is written anywhere.
  EXPECT_FALSE(append_log_entry_or_log(db_, {}, "decisions", Json::object(), 4));
}

TEST(LedgerErrorText, QuotesAndEscapesTheMessage) {
  EXPECT_EQ(LogError::unknown_kind("decisions").text(), R"(UnknownKind("decisions"))");
  EXPECT_EQ(LogError::unknown_kind("").text(), R"(UnknownKind(""))");
  EXPECT_EQ(LogError::db("disk I/O error").text(), R"(Db("disk I/O error"))");
  EXPECT_EQ(LogError::db("a \"b\" \\ c\nd\te\r\x01\x1b\x7f").text(),
            R"(Db("a \"b\" \\ c\nd\te\r\u{1}\u{1b}\u{7f}"))");
  // The explicit length 5 is needed, since a string built from the literal alone would stop at the
  // NUL and lose the x.
  EXPECT_EQ(LogError::db(std::string("nul\0x", 5)).text(), R"(Db("nul\0x"))");
  // Non-ASCII letters stay as they are; the C1 control U+0085 is escaped.
  EXPECT_EQ(LogError::db("\xc8\x9b \xc2\x85").text(), "Db(\"\xc8\x9b \\u{85}\")");
}

// ---- Reading ------------------------------------------------------------

TEST_F(LedgerTest, ReadsTheNewestEntriesInAscendingOrder) {
  // Ten entries get seqs 1 to 10, so the newest three are 8, 9 and 10. They must come back oldest
  // first although they are chosen from the end.
  append_many(10);
  auto last = read_last_log_entries(db_, 3);
  ASSERT_TRUE(last);
  std::vector<std::int64_t> seqs;
  for (const auto& e : *last) seqs.push_back(e.seq);
  EXPECT_THAT(seqs, ElementsAre(8, 9, 10));

  auto none = read_last_log_entries(db_, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // This count does not fit SQLite's signed 64-bit integers. It has to mean the whole ledger, not
  // a negative limit or an error.
  auto every = read_last_log_entries(db_, std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(every);
  EXPECT_EQ(*every, all());
}

TEST_F(LedgerTest, ReadsBetweenIncludesTheStartAndExcludesTheEnd) {
  // The times belong to seqs 1 to 6 in this order. For [100, 200) that leaves 2, 3, 4 and 6: seq 1
  // is too early, and seq 5 sits exactly on the excluded end.
  for (std::int64_t ts : {99, 100, 150, 199, 200, 120}) append("decision", Json::object(), ts);
  auto between = read_log_entries_between(db_, 100, 200);
  ASSERT_TRUE(between);
  std::vector<std::int64_t> seqs, times;
  for (const auto& e : *between) {
    seqs.push_back(e.seq);
    times.push_back(e.ts);
  }
  EXPECT_THAT(seqs, ElementsAre(2, 3, 4, 6)) << "seq order, not time order";
  EXPECT_THAT(times, ElementsAre(100, 150, 199, 120));

  // Ranges whose rows lie apart in seq, or that hold no row at all.
  const std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::vector<std::int64_t>>> ranges = {
      {{200, 201}, {5}}, {{99, 100}, {1}}, {{120, 121}, {6}}, {{201, 500}, {}}, {{0, 99}, {}}, {{150, 150}, {}}};
  for (const auto& [range, want] : ranges) {
    auto read = read_log_entries_between(db_, range.first, range.second);
    ASSERT_TRUE(read);
    std::vector<std::int64_t> got;
    for (const auto& e : *read) got.push_back(e.seq);
    EXPECT_EQ(got, want) << range.first << ".." << range.second;
  }
}

TEST_F(LedgerTest, ReadsRecentEntriesOfOneKindInsideTheWindowOnly) {
  // seq:             1    2    3    4    5    6    7    8
  const std::vector<std::pair<const char*, std::int64_t>> rows = {
      {"decision", 500}, {"decision", 90}, {"answer", 300}, {"decision", 100},
      {"decision", 99},  {"answer", 200},  {"decision", 250}, {"read-observed", 400}};
  for (const auto& [kind, ts] : rows) append(kind, Json::object(), ts);
  struct Case {
    std::uint64_t n;
    const char* kind;
    std::int64_t since;
    std::vector<std::int64_t> seqs;
  };
  // The window is taken first and filtered afterwards. With n = 7 it covers seqs 2 to 8; of the
  // decisions there, 2 (time 90) and 5 (time 99) fall below 100, leaving 4 and 7. The lower time
  // bound is inclusive, as entry 4 at exactly 100 shows.
  const Case cases[] = {
      // The window counts entries of every kind; the oldest decision
      // (seq 1, the newest time) is outside it.
      {7, "decision", 100, {4, 7}},
      {8, "decision", 100, {1, 4, 7}},
      {3, "decision", 0, {7}},
      {0, "decision", 0, {}},
      {std::numeric_limits<std::uint64_t>::max(), "decision", 99, {1, 4, 5, 7}},
      {8, "answer", 250, {3}},
      // The kind matches exactly, never by prefix or case.
      {8, "decisio", 0, {}},
      {8, "Decision", 0, {}},
  };
  for (const Case& c : cases) {
    auto got = read_recent_log_entries_of_kind(db_, c.n, c.kind, c.since);
    ASSERT_TRUE(got) << c.kind;
    std::vector<std::int64_t> seqs;
    for (const LogEntry& e : *got) {
      seqs.push_back(e.seq);
      // Indexing by seq - 1 works only because the ledger here starts at 1 and has no gaps.
      EXPECT_EQ(e, all()[static_cast<std::size_t>(e.seq - 1)]) << "whole rows come back";
    }
    EXPECT_EQ(seqs, c.seqs) << "n=" << c.n << " kind=" << c.kind << " since=" << c.since;
  }
}

TEST_F(LedgerTest, VisitsEntriesOfOneKindBetweenTimesWhoseBodyHoldsAText) {
  const auto body = [](std::string_view agent) { return Json(Json::Object{{"agent", Json(agent)}}); };
  // seq:                     1                     2                       3
  append("decision", body("demo"), 100);
  append("decision", body("claude-code"), 100);
  append("answer", body("demo"), 150);
  // seq 4 holds the text only inside a value; seq 5 and 6 are outside the
  // range at either end.
  append("decision", body(R"(say "agent":"demo")"), 150);
  append("decision", body("demo"), 99);
  append("decision", body("demo"), 200);
  append("decision", body("demo"), 199);
  struct Case {
    const char* kind;
    std::int64_t from, to;
    const char* text;
    std::vector<std::int64_t> seqs;
  };
  // The text is searched in the stored JSON. In seq 4 the inner quotes are stored with
  // backslashes, so the quoted pattern misses it, while the bare word demo finds it. The search
  // respects case, and a range whose end lies before its start visits nothing.
  const Case cases[] = {
      {"decision", 100, 200, R"("agent":"demo")", {1, 7}},
      {"decision", 0, 1000, R"("agent":"demo")", {1, 5, 6, 7}},
      {"decision", 100, 200, "demo", {1, 4, 7}},
      {"answer", 0, 1000, R"("agent":"demo")", {3}},
      {"decision", 100, 200, R"("agent":"Demo")", {}},
      {"decision", 200, 100, R"("agent":"demo")", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> seqs;
    auto done = for_each_log_entry_of_kind_holding(db_, c.kind, c.from, c.to, c.text, [&](const LogEntry& e) {
      seqs.push_back(e.seq);
      EXPECT_EQ(e, all()[static_cast<std::size_t>(e.seq - 1)]) << "whole rows come back";
    });
    ASSERT_TRUE(done) << c.kind;
    // Sorted before comparing, so this test does not depend on the order in which entries are
    // visited.
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs, c.seqs) << c.kind << " [" << c.from << ", " << c.to << ") " << c.text;
  }
  exec("DROP TABLE log_entries");
  EXPECT_FALSE(for_each_log_entry_of_kind_holding(db_, "decision", 0, 1000, "demo", [](const LogEntry&) {}));
}

// Follows one tally through its life: a first look, a look with nothing new, new rows, dropped
// times and a shortened ledger. Each step builds on what the tally remembered from the one before,
// so the steps cannot be reordered.
TEST_F(LedgerTest, ARunningTallyReadsOnlyWhatWasAppendedSinceItsLastLook) {
  const auto body = [](std::string_view agent) { return Json(Json::Object{{"agent", Json(agent)}}); };
  std::vector<std::int64_t> looked_at;
  // Notes each entry it is handed, which is how the test sees what was read, and then decides
  // whether its time counts. Seq 4 passes the plain text search for demo but fails this stricter
  // test, so it is looked at and not kept.
  const auto keep = [&](const LogEntry& e) {
    looked_at.push_back(e.seq);
    return e.body.find(R"("agent":"demo")") != std::string::npos;
  };
  const auto update = [&](std::int64_t first_from, std::int64_t drop_before) {
    looked_at.clear();
    auto tally = update_log_tally(db_, "demo", "decision", "demo", first_from, drop_before, keep);
    EXPECT_TRUE(tally);
    // On failure returns a single time, 99, that no expectation below contains, so a failed update
    // cannot pass for an empty tally.
    return tally ? (*tally)->times : std::vector<std::int64_t>{99};
  };
  append("decision", body("demo"), 50);         // 1: before the first look's start
  append("decision", body("demo"), 100);        // 2
  append("decision", body("claude-code"), 110);  // 3: never handed over
  append("decision", body("demo-like"), 120);   // 4: handed over, not kept
  append("answer", body("demo"), 130);          // 5: another kind
  EXPECT_EQ(update(100, 0), (std::vector<std::int64_t>{100}));
  EXPECT_EQ(looked_at, (std::vector<std::int64_t>{2, 4}));
  // Nothing new: nothing is read.
  EXPECT_EQ(update(100, 0), (std::vector<std::int64_t>{100}));
  EXPECT_TRUE(looked_at.empty());
  // Only the new rows are read, whatever their time; old times go.
  append("decision", body("demo"), 40);   // 6
  append("decision", body("demo"), 300);  // 7
  // The result keeps ledger order, so 40 stands between 100 and 300. The first_from of 100 limits
  // only the first look, which is why seq 6 with time 40 is accepted.
  EXPECT_EQ(update(100, 0), (std::vector<std::int64_t>{100, 40, 300}));
  EXPECT_EQ(looked_at, (std::vector<std::int64_t>{6, 7}));
  // No rows were added. Raising drop_before to 90 removes the remembered 40 and keeps 100 and 300.
  EXPECT_EQ(update(100, 90), (std::vector<std::int64_t>{100, 300}));
  // A ledger shorter than the tally had seen is read afresh from the start.
  exec("DELETE FROM log_entries WHERE seq >= 6");
  // The tally had seen seq 7 and the ledger now ends at 5. Starting over applies first_from again,
  // now 0, so seq 1 with time 50 counts although the first look had passed over it.
  EXPECT_EQ(update(0, 0), (std::vector<std::int64_t>{50, 100}));
  EXPECT_EQ(looked_at, (std::vector<std::int64_t>{1, 2, 4}));
  // A failed read leaves the tally as it was.
  exec("DROP TABLE log_entries");
  EXPECT_FALSE(update_log_tally(db_, "demo", "decision", "demo", 0, 0, keep));
}

TEST_F(LedgerTest, CountsEntriesOfOneKindBetweenTimes) {
  for (std::int64_t ts : {99, 100, 150, 199, 200, 120}) append("decision", Json::object(), ts);
  append("answer", Json::object(), 150);
  append("read-observed", Json::object(), 150);
  struct Case {
    const char* kind;
    std::int64_t from, to;
    std::uint64_t count;
  };
  // Six decisions carry the same times as in the range-reading test, so [100, 200) again covers
  // four. The full 64-bit range must work without overflow, and an empty or reversed range counts
  // 0 rather than failing.
  const Case cases[] = {
      {"decision", 100, 200, 4},  // the start counts, the end does not
      {"decision", 99, 201, 6},
      {"decision", 200, 200, 0},
      {"decision", 300, 100, 0},
      {"answer", 0, 1000, 1},
      {"decisio", 0, 1000, 0},
      {"decision", std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(), 6},
  };
  for (const Case& c : cases) {
    auto got = count_log_entries_between(db_, c.kind, c.from, c.to);
    ASSERT_TRUE(got) << c.kind;
    EXPECT_EQ(*got, c.count) << c.kind << " [" << c.from << ", " << c.to << ")";
  }
  exec("DROP TABLE log_entries");
  // A missing table must come back as an error, since a count of 0 would look like a valid answer.
  EXPECT_FALSE(count_log_entries_between(db_, "decision", 0, 1000));
  EXPECT_FALSE(read_recent_log_entries_of_kind(db_, 10, "decision", 0));
}

TEST_F(LedgerTest, RowsOfAnotherShapeAndDatabaseFailuresAreDbErrors) {
  append("decision", Json::object(), 1);
  struct Case {
    const char* name;
    const char* row;
    bool in_time_range;  // whether read_log_entries_between(0, 10) meets it
  };
  // SQLite stores these values as given: a text that is no number stays text even in an integer
  // column, and blobs are not converted to text. The wrong types therefore reach the reader, which
  // has to check each column.
  const Case cases[] = {
      {"a text where the time belongs", "(2, 'late', 'decision', '{}', 'p', 'h')", false},
      {"a blob kind", "(2, 5, X'6465', '{}', 'p', 'h')", true},
      {"a body that is not UTF-8", "(2, 5, 'decision', CAST(X'7bff7d' AS TEXT), 'p', 'h')", true},
      {"a blob where the hash belongs", "(2, 5, 'decision', '{}', 'p', X'68')", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad rows all use seq 2, so the previous one has to go before the next is inserted.
    exec("DELETE FROM log_entries WHERE seq=2");
    exec(std::string("INSERT INTO log_entries VALUES ") + c.row);
    auto every = read_all_log_entries(db_);
    auto last = read_last_log_entries(db_, 5);
    // One bad row fails the whole read. The good first entry is not returned as a partial result.
    ASSERT_FALSE(every);
    ASSERT_FALSE(last);
    EXPECT_EQ(every.error().kind(), LogError::Kind::Db);
    EXPECT_EQ(last.error().kind(), LogError::Kind::Db);
    // A text time sorts after every number, so the range query never meets
    // that row; every other bad row fails it too.
    EXPECT_EQ(read_log_entries_between(db_, 0, 10).has_value(), !c.in_time_range);
  }

  exec("DROP TABLE log_entries");
  auto gone = read_all_log_entries(db_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), LogError::db("no such table: log_entries"));
}

// ---- The chain check ------------------------------------------------------

TEST(LedgerChain, NoEntriesWithoutAStartIsIntact) {
  auto r = check_log_chain({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_seq, std::nullopt);
  EXPECT_EQ(r->head_hash, kZeros);
  EXPECT_EQ(r->count, 0u);

  // With a start link and no entries, the result repeats the start as its head and last seq, so a
  // caller can carry on from it as from a checked run.
  auto from_start = check_log_chain({}, ChainLink{9, "h9"});
  ASSERT_TRUE(from_start);
  EXPECT_EQ(from_start->head_hash, "h9");
  EXPECT_EQ(from_start->last_seq, 9);
}

TEST_F(LedgerTest, IntactChainReportsItsHead) {
  append_many(5);
  auto entries = all();
  auto r = check_log_chain(entries);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->first_seq, 1);
  EXPECT_EQ(r->last_seq, 5);
  EXPECT_EQ(r->head_hash, entries.back().hash);
  EXPECT_EQ(r->count, 5u);

  // A run that starts in the middle checks from the entry before it.
  std::span<const LogEntry> tail(entries.begin() + 2, entries.end());
  // The tail holds seqs 3 to 5, so the link passed in is entry 2: its seq and its hash, found at
  // index 1.
  auto from_two = check_log_chain(tail, ChainLink{2, entries[1].hash});
  ASSERT_TRUE(from_two);
  EXPECT_EQ(from_two->first_seq, 3);
  EXPECT_EQ(from_two->count, 3u);
}

// Damages a copy of a good five-entry ledger in one way at a time and expects the kind and place
// of the break. The seq reported belongs to the entry where the check stopped: with 3 removed,
// that is 4.
TEST_F(LedgerTest, ChainBreaksAreFoundAtTheRightEntry) {
  append_many(5);
  struct Case {
    const char* name;
    // The results of the SQL are ignored inside these functions. A change that did not take effect
    // would leave the chain intact, and the test would then fail because no break was found.
    std::function<void(SqliteDb&)> tamper;  // runs on the stored ledger
    ChainBroken expected;
  };
  const Case cases[] = {
      {"entry removed", [](SqliteDb& db) { (void)db.exec("DELETE FROM log_entries WHERE seq=3"); },
       {ChainBreak::seq_gap, 4}},
      {"one byte of a body changed",
       [](SqliteDb& db) { (void)db.exec(R"(UPDATE log_entries SET body='{"i":9}' WHERE seq=3)"); },
       {ChainBreak::hash_mismatch, 3}},
      {"body changed and its hash recomputed",
       [](SqliteDb& db) {
         std::string body = R"({"i":9})";
         auto e = *read_all_log_entries(db);
         // Entry 3 keeps its old link and gets a hash that fits the new body, so it passes by
         // itself. The change shows only at entry 4, which still names the old hash.
         std::string hash = log_entry_hash(3, e[2].ts, e[2].kind, body, e[2].prev_hash);
         auto stmt = db.prepare("UPDATE log_entries SET body=?1, hash=?2 WHERE seq=3");
         (void)stmt->bind(1, body);
         (void)stmt->bind(2, hash);
         (void)stmt->run();
       },
       {ChainBreak::prev_mismatch, 4}},
      {"time changed",
       [](SqliteDb& db) { (void)db.exec("UPDATE log_entries SET ts=ts+1 WHERE seq=5"); },
       {ChainBreak::hash_mismatch, 5}},
      {"first entry's link changed",
       [](SqliteDb& db) { (void)db.exec("UPDATE log_entries SET prev_hash=hash WHERE seq=1"); },
       {ChainBreak::prev_mismatch, 1}},
      {"entries renumbered",
       [](SqliteDb& db) { (void)db.exec("UPDATE log_entries SET seq=seq+10 WHERE seq>=4"); },
       {ChainBreak::seq_gap, 14}},
  };
  const auto pristine = all();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // A new database per case keeps one change from hiding another. The rows are copied with plain
    // SQL because appending would compute links and hashes anew.
    auto copy = open_log_db(dir / "log.db");
    ASSERT_TRUE(copy);
    for (const auto& e : pristine) {
      auto stmt = copy->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
      ASSERT_TRUE(stmt);
      (void)stmt->bind(1, e.seq);
      (void)stmt->bind(2, e.ts);
      (void)stmt->bind(3, e.kind);
      (void)stmt->bind(4, e.body);
      (void)stmt->bind(5, e.prev_hash);
      (void)stmt->bind(6, e.hash);
      ASSERT_TRUE(stmt->run());
    }
    c.tamper(*copy);
    auto entries = read_all_log_entries(*copy);
    ASSERT_TRUE(entries);
    auto r = check_log_chain(*entries);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
  }
}

// Fixes the order of the tests on one entry: seq, then link, then hash. The entry is wrong in all
// three, and each call supplies a start that repairs one more.
TEST(LedgerChain, TheFirstFailingTestOfAnEntryIsReported) {
  LogEntry e{.seq = 2, .ts = 1, .kind = "decision", .body = "{}", .prev_hash = "x", .hash = "y"};
  // Everything is wrong with it: the gap is reported first.
  EXPECT_EQ(check_log_chain(std::span(&e, 1)).error(), (ChainBroken{ChainBreak::seq_gap, 2}));
  // With the seq right, the link comes before the hash.
  EXPECT_EQ(check_log_chain(std::span(&e, 1), ChainLink{1, "z"}).error(),
            (ChainBroken{ChainBreak::prev_mismatch, 2}));
  EXPECT_EQ(check_log_chain(std::span(&e, 1), ChainLink{1, "x"}).error(),
            (ChainBroken{ChainBreak::hash_mismatch, 2}));
  // A start at the largest seq cannot be followed.
  e.seq = std::numeric_limits<std::int64_t>::min();
  // The smallest value is what adding 1 to the largest would give if it wrapped. A check that
  // wrapped would accept this seq, so the expected answer is a gap.
  EXPECT_EQ(check_log_chain(std::span(&e, 1), ChainLink{std::numeric_limits<std::int64_t>::max(), "x"}).error(),
            (ChainBroken{ChainBreak::seq_gap, e.seq}));
}

TEST(LedgerChain, CheckErrorTexts) {
  EXPECT_EQ(LedgerCheckError::from_break({ChainBreak::hash_mismatch, 3}).text(), "Edited(3)");
  EXPECT_EQ(LedgerCheckError::from_break({ChainBreak::prev_mismatch, 4}).text(), "BrokenLink(4)");
  EXPECT_EQ(LedgerCheckError::from_break({ChainBreak::seq_gap, 12}).text(), "Gap(12)");
  EXPECT_EQ(LedgerCheckError::head_mismatch().text(), "HeadMismatch");
  EXPECT_EQ(LedgerCheckError::bad_anchor().text(), "BadAnchor");
  // The numeric values are fixed as well as the names; reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(ChainBreak::hash_mismatch), 0);
  EXPECT_EQ(static_cast<int>(ChainBreak::prev_mismatch), 1);
  EXPECT_EQ(static_cast<int>(ChainBreak::seq_gap), 2);
}

// ---- Recent decisions -------------------------------------------------------

TEST_F(LedgerTest, RecentBrowserDecisionAgeBoundary) {
  constexpr std::int64_t kNow = 1'800'000'000;
  struct Case {
    std::int64_t age;
    bool recent;
  };
  // The age limit is inclusive: 2,592,000 still counts and one more does not. An age of -50 is an
  // entry stamped after now, which counts as recent.
  for (Case c : {Case{2'592'000, true}, Case{2'592'001, false}, Case{0, true}, Case{-50, true}}) {
    SCOPED_TRACE(c.age);
    exec("DELETE FROM log_entries");
    append("decision", obj({{"agent", "mcp:browser-extension"}, {"service", "web"}}), kNow - c.age);
    EXPECT_EQ(scan_recent_decisions(db_, kNow).browser_extension, c.recent);
  }
  // Far-off times do not overflow the age: the far past is too old, the far
  // future counts like any entry stamped after now.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  exec("DELETE FROM log_entries");
  // The true age here is too large for a signed 64-bit integer. A wrapped subtraction would give
  // -1 and make the oldest possible entry look recent.
  append("decision", obj({{"agent", "mcp:browser-extension"}}), kMin);
  EXPECT_FALSE(scan_recent_decisions(db_, kMax).browser_extension);
  exec("DELETE FROM log_entries");
  append("decision", obj({{"agent", "mcp:browser-extension"}}), kMax);
  EXPECT_TRUE(scan_recent_decisions(db_, kMin).browser_extension);
}

TEST_F(LedgerTest, RecentServicesAreListedOnceInOrderWithoutBuiltIns) {
  // A null service leaves the member out altogether, which sets the case of no service apart from
  // an empty or non-text one.
  auto decision = [&](std::string_view agent, Json service) {
    Json body = obj({{"agent", agent}});
    if (!service.is_null()) body.set("service", std::move(service));
    append("decision", std::move(body), 1);
  };
  decision("claude-code", "stripe");
  decision("claude-code", "shell");
  decision("other", "github");
  decision("claude-code", "stripe");
  decision("mcp:connect-mail", "mailbox");
  decision("mcp:broker", "exchange");
  decision("mcp:browser-extension", "page-service");
  decision("claude-code", "");
  decision("claude-code", 5);
  decision("claude-code", nullptr);
  decision("", "notion");
  append("answer", obj({{"agent", "x"}, {"service", "answered"}}), 1);
  for (std::string_view builtin : kBuiltinServices) decision("claude-code", builtin);
  // The body is not JSON at all. The scan has to pass over such a row and still report what the
  // others hold.
  exec(R"(INSERT INTO log_entries VALUES (100, 1, 'decision', 'not json', 'p', 'h'))");

  RecentDecisions r = scan_recent_decisions(db_, 1);
  // Services appear in the order they were first seen, with the second stripe dropped. An empty
  // agent does not exclude notion, while the three mcp: agents' services stay out, and so does the
  // one from an entry of kind answer.
  EXPECT_THAT(r.services, ElementsAre("stripe", "github", "notion"));
  EXPECT_TRUE(r.browser_extension);
}

TEST_F(LedgerTest, RecentScanLooksOnlyAtTheNewest5000Entries) {
  append("decision", obj({{"agent", "a"}, {"service", "old-service"}}), 1);
  append("decision", obj({{"agent", "mcp:browser-extension"}}), 1);
  // Filler rows straight into the table: the scan does not check the chain,
  // and one transaction keeps this fast.
  exec("BEGIN");
  auto stmt = db_.prepare("INSERT INTO log_entries VALUES (?1, 1, 'answer', '{}', 'p', 'h')");
  ASSERT_TRUE(stmt);
  // Seqs 3 to 5001 are 4,999 rows, which together with the first two make 5,001. The newest 5,000
  // therefore start at seq 2, putting the edge exactly between the two decisions.
  for (int seq = 3; seq <= 5001; ++seq) {
    ASSERT_TRUE(stmt->bind(1, seq));
    ASSERT_TRUE(stmt->run());
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the next
    // round depends on this.
    stmt->reset();
  }
  exec("COMMIT");
  RecentDecisions r = scan_recent_decisions(db_, 1);
  EXPECT_TRUE(r.browser_extension) << "entry 2 is among the newest 5000";
  EXPECT_TRUE(r.services.empty()) << "entry 1 is not";

  exec("DROP TABLE log_entries");
  // The scan has no way to return an error. A failed read gives the same empty result as a ledger
  // with nothing recent in it.
  RecentDecisions failed = scan_recent_decisions(db_, 1);
  EXPECT_FALSE(failed.browser_extension);
  EXPECT_TRUE(failed.services.empty());
}

}  // namespace
}  // namespace korva
