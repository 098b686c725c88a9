// The costs of proofs on the service's main thread: checking one stored
// month record (the record check reads every stored file), and summarising
// a busy month of the ledger (closing runs it while hooks wait).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/ledger_stream.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/period_summary.hpp"
#include "core/proof/proof_read.hpp"

namespace {

using korva::Json;

// Each run's data in a private folder, named for this file's benchmarks.
class BenchDir : public korva::bench::BenchDir {
 public:
  BenchDir() : korva::bench::BenchDir("korva-proof-bench") {}
};

korva::OwnerKey bench_key() { return korva::bench::bench_owner_key(); }

// A month record as closing writes it for a busy month: 31 days, 20 agents,
// a few phones and stop reasons.
Json month_record() {
  // Both values are day numbers counted from 1970-01-01, and last is the last day itself, not the
  // day after. March 2025 gives 20148 and 20178, which is why the loop below runs to d <= last and
  // the period ends at last + 1.
  const auto [first, last] = korva::month_days(2025, 3);
  Json record = Json::object();
  record.set("kind", korva::kProofKindMonth);
  record.set("version", 1);
  record.set("month", "2025-03");
  record.set("first_day", korva::date_label(first));
  record.set("last_day", korva::date_label(last));
  record.set("from", first * 86400);
  // The end is exclusive, the first second of April: 20179 * 86400 = 1743465600. The length beside
  // it is 31 * 86400 = 2678400 seconds. Plain multiplication by 86400 is right here because both
  // UTC offsets in the record are 0.
  record.set("to", (last + 1) * 86400);
  record.set("seconds", (last + 1 - first) * 86400);
  record.set("utc_offset_start", 0);
  record.set("utc_offset_end", 0);
  Json days = Json::array();
  for (std::int64_t d = first; d <= last; ++d) {
    Json day = Json::object();
    day.set("date", korva::date_label(d));
    // Filler of the length of a SHA-256 digest in hex. No day records exist in these benchmarks,
    // so the digests give the payload its size and shape and refer to nothing stored.
    day.set("sha256", std::string(64, 'a'));
    // A child object is filled completely before it is moved into its parent, and is not touched
    // afterwards. New members must be set above the move.
    days.push_back(std::move(day));
  }
  record.set("days", std::move(days));
  record.set("prev_month_sha256", std::string(64, 'b'));
  record.set("limit_en", korva::kProofLimitEn);
  Json log = Json::object();
  // The figures agree with each other: 300000 entries run from 1 to 300000, the head stands at the
  // last of them, and the chain part further down names the same range. Change them together.
  log.set("entries", 300000);
  log.set("first_seq", 1);
  log.set("last_seq", 300000);
  Json head = Json::object();
  head.set("seq", 300000);
  head.set("hash", std::string(64, 'c'));
  log.set("head", std::move(head));
  record.set("log", std::move(log));
  Json totals = Json::object();
  // The totals are the sums of the assistants below: 20 * 10000 allowed, 20 * 2500 asked and 20 *
  // 1000 stopped. The five reasons in stopped_by, at 4000 each, add up to the same 20000.
  totals.set("allowed", 200000);
  totals.set("asked", 50000);
  totals.set("stopped", 20000);
  record.set("totals", std::move(totals));
  Json assistants = Json::array();
  for (int i = 0; i < 20; ++i) {
    Json agent = Json::object();
    agent.set("id", "mcp:agent-" + std::to_string(i));
    agent.set("name_en", "An assistant (Agent-" + std::to_string(i) + ")");
    agent.set("allowed", 10000);
    agent.set("asked", 2500);
    agent.set("stopped", 1000);
    assistants.push_back(std::move(agent));
  }
  record.set("assistants", std::move(assistants));
  Json stopped_by = Json::object();
  for (const char* reason : {"rule_never", "unreadable", "kill_switch", "budget", "second_key_refused"}) {
    stopped_by.set(reason, 4000);
  }
  record.set("stopped_by", std::move(stopped_by));
  Json stops = Json::object();
  Json at = Json::array();
  // One stop an hour from the first midnight of the month, the last at 19:00 that day, so all lie
  // inside the period and their number equals the count set next.
  for (int i = 0; i < 20; ++i) at.push_back(first * 86400 + i * 3600);
  stops.set("count", 20);
  stops.set("at", std::move(at));
  record.set("stops", std::move(stops));
  Json deciders = Json::object();
  Json this_device = Json::object();
  this_device.set("yes", 3000);
  this_device.set("no", 500);
  deciders.set("this_device", std::move(this_device));
  Json phones = Json::array();
  for (const char* device : {"0a1b2c3d", "deadbeef", "phone"}) {
    Json phone = Json::object();
    phone.set("device", device);
    phone.set("yes", 100);
    phone.set("no", 10);
    phones.push_back(std::move(phone));
  }
  deciders.set("phones", std::move(phones));
  Json second_key = Json::object();
  // Needed is the sum of the three ways a request ends: 30 given, 5 refused and 5 expired make 40.
  second_key.set("needed", 40);
  second_key.set("given", 30);
  second_key.set("refused", 5);
  second_key.set("expired", 5);
  deciders.set("second_key", std::move(second_key));
  record.set("deciders", std::move(deciders));
  Json agents = Json::object();
  agents.set("covered", 20);
  agents.set("watching", 0);
  record.set("agents", std::move(agents));
  Json chain = Json::object();
  chain.set("from_seq", 1);
  chain.set("to_seq", 300000);
  chain.set("unbroken", true);
  record.set("chain", std::move(chain));
  return record;
}

void BM_ReadProofRecordMonth(benchmark::State& state) {
  // Building and signing happen once, before the loop, so the timed part is only the reading and
  // checking of a finished document.
  const korva::SignedDoc doc = korva::sign_canonical(bench_key(), korva::canonical_json(month_record()));
  for (auto _ : state) {
    auto checked = korva::read_proof_record(doc, std::nullopt);
    if (!checked) {
      state.SkipWithError(checked.error().text().c_str());
      // SkipWithError only marks the run as failed; the loop has to be left by hand. The lines
      // after it still run.
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
  // Reported beside the time, because the cost of hashing and parsing grows with the payload.
  state.counters["payload_bytes"] = static_cast<double>(doc.payload.size());
}
BENCHMARK(BM_ReadProofRecordMonth)->Unit(benchmark::kMicrosecond);

// The same with the file read from the proof folder, as the record check
// does for every stored file.
void BM_ReadProofFileAndCheckMonth(benchmark::State& state) {
  BenchDir dir;
  const korva::SignedDoc doc = korva::sign_canonical(bench_key(), korva::canonical_json(month_record()));
  std::filesystem::create_directories(dir.path());
  {
    const std::string text = korva::signed_doc_write_pretty(doc);
    // The loop looks the record up by folder, kind and label, so this name has to stay in step
    // with the kind and the "2025-03" passed there.
    FILE* f = std::fopen((dir.path() / "month-2025-03.json").c_str(), "wb");
    if (f == nullptr) {
      state.SkipWithError("cannot write the record");
      return;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    // Closing flushes the buffered text to the file; the first pass of the loop would otherwise
    // find it empty or cut short.
    std::fclose(f);
  }
  for (auto _ : state) {
    // Opening, reading and parsing are timed together with the check. After the first pass the
    // file normally comes from the system's page cache, so this does not measure a cold disk.
    auto read = korva::read_proof_file(dir.path(), korva::kProofKindMonth, "2025-03");
    if (!read) {
      state.SkipWithError("the record does not read");
      break;
    }
    auto checked = korva::read_proof_record(*read, std::nullopt);
    if (!checked) {
      state.SkipWithError(checked.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(checked);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadProofFileAndCheckMonth)->Unit(benchmark::kMicrosecond);

constexpr std::int64_t kMonthEntries = 300000;
constexpr std::int64_t kMonthStart = 1740787200;  // 2025-03-01T00:00:00Z
constexpr std::int64_t kMonthSeconds = 31 * 86400;

// The kind and body of entry `seq`: mostly decisions of 20 agents, with
// answers from the app and phones, second-key steps, passes and stops.
std::pair<std::string, Json> month_entry(std::int64_t seq) {
  // Splits each hundred entries into fixed bands: 75 decisions, 15 answers, 3 second-key steps, 3
  // pass events, 1 kill and 3 observed reads. Over 300000 entries that makes exactly 225000,
  // 45000, 9000, 9000, 3000 and 9000. Nothing is random, so each run measures the same ledger.
  const std::int64_t r = seq % 100;
  if (r < 75) {
    static const char* outcomes[] = {"allow", "allow", "allow", "ask", "deny"};
    static const char* actions[] = {"read", "write", "send", "pay", "run"};
    Json body = Json::object();
    body.set("agent", "mcp:agent-" + std::to_string(seq % 20));
    body.set("action", actions[seq % 5]);
    Json outcome = Json::object();
    // Dividing by 7 makes the outcome change more slowly than the agent and the action, so one
    // agent meets different outcomes. Entries 1 and 21 both belong to agent-1: 1 / 7 = 0 gives
    // allow, 21 / 7 = 3 gives ask. With three of the five slots, allow is the most frequent.
    outcome.set("kind", outcomes[(seq / 7) % 5]);
    body.set("outcome", std::move(outcome));
    body.set("reason", seq % 3 == 0 ? "rule_never" : "matched_rule");
    body.set("service", "files");
    body.set("target", "/home/person/project/src/file-" + std::to_string(seq % 1000) + ".cpp");
    // Only multiples of 10 get here, so seq % 50 yields just five ids: pass-0, pass-10, pass-20,
    // pass-30 and pass-40.
    if (seq % 10 == 0) body.set("pass", "pass-" + std::to_string(seq % 50));
    return {"decision", std::move(body)};
  }
  if (r < 90) {
    static const char* answers[] = {"yes", "always", "no", "first_key"};
    static const char* channels[] = {"app", "phone", "cli", "notice"};
    Json body = Json::object();
    body.set("answer", answers[seq % 4]);
    // The channel moves on once in four entries while the answer moves on each time, so the same
    // answer arrives over different channels. Entry 76 is a yes by notice, entry 80 a yes in the
    // app.
    body.set("channel", channels[(seq / 4) % 4]);
    body.set("device", seq % 2 == 0 ? "0a1b2c3d" : "deadbeef");
    body.set("ask_id", "ask-" + std::to_string(seq));
    return {"answer", std::move(body)};
  }
  if (r < 93) {
    static const char* steps[] = {"asked", "given", "refused", "expired"};
    Json body = Json::object();
    body.set("step", steps[seq % 4]);
    body.set("ask_id", "ask-" + std::to_string(seq));
    return {"second_key", std::move(body)};
  }
  if (r < 96) {
    Json body = Json::object();
    // The band holds the remainders 93, 94 and 95, so each hundred entries has one pass.created
    // (94) and two pass.uses.
    body.set("event", seq % 2 == 0 ? "pass.created" : "pass.uses");
    body.set("id", "pass-" + std::to_string(seq % 50));
    return {"pass", std::move(body)};
  }
  if (r < 97) {
    Json body = Json::object();
    body.set("event", "kill");
    return {"config-change", std::move(body)};
  }
  Json body = Json::object();
  body.set("path", "/home/person/project/README.md");
  return {"read-observed", std::move(body)};
}

// Writes the month's ledger straight into log.db, as months of use leave it.
bool write_month(const std::filesystem::path& path) {
  auto db = korva::open_log_db(path);
  if (!db || !db->exec("PRAGMA synchronous=OFF") || !db->exec("BEGIN")) return false;
  // No columns are named, so the six values go in by the table's own column order. The binds below
  // rely on it: sequence, time, kind, body, previous hash, hash.
  auto insert = db->prepare("INSERT INTO log_entries VALUES (?1,?2,?3,?4,?5,?6)");
  if (!insert) return false;
  std::string prev(korva::kZeroHash);
  for (std::int64_t seq = 1; seq <= kMonthEntries; ++seq) {
    auto [kind, body] = month_entry(seq);
    // The same text is hashed and stored, so the hash covers exactly the bytes in the body column.
    const std::string text = korva::canonical_json(body);
    // Multiplying before dividing keeps the spread even in whole seconds. Entries are 8.928
    // seconds apart: entry 1 is at +0, entry 2 at +8, entry 3 at +17, and the last at +2678391,
    // still inside the month of 2678400 seconds. The largest product, about 8 * 10^11, fits easily
    // in 64 bits.
    const std::int64_t ts = kMonthStart + (seq - 1) * kMonthSeconds / kMonthEntries;
    const std::string hash = korva::log_entry_hash(seq, ts, kind, text, prev);
    if (!insert->bind(1, seq) || !insert->bind(2, ts) || !insert->bind(3, kind) || !insert->bind(4, text) ||
        !insert->bind(5, prev) || !insert->bind(6, hash) || !insert->run()) {
      // The transaction is left open here, and SQLite rolls it back when the connection closes, so
      // a failed write leaves no partial month.
      return false;
    }
    // A statement that has run must be reset before new values can be bound to it.
    insert->reset();
    prev = hash;
  }
  auto head = db->prepare("INSERT INTO log_meta(k, v) VALUES('head', ?1)");
  // The head is stored as sequence number, colon and hash of the last entry. It is written in the
  // same transaction as the entries, so the two appear together or not at all.
  if (!head || !head->bind(1, std::to_string(kMonthEntries) + ":" + prev) || !head->run()) return false;
  return db->exec("COMMIT").has_value();
}

// Writes the month into a fresh ledger and opens it; none (with the
// benchmark skipped) when either fails.
std::optional<korva::SqliteDb> open_month(benchmark::State& state, const BenchDir& dir) {
  // The writing connection closes when write_month returns. Its synchronous=OFF belongs to that
  // connection alone and does not carry over to the one opened below for measuring.
  if (!write_month(dir.path() / "log.db")) {
    state.SkipWithError("cannot write the ledger");
    return std::nullopt;
  }
  auto db = korva::open_log_db(dir.path() / "log.db");
  if (!db) {
    state.SkipWithError(db.error().text().c_str());
    return std::nullopt;
  }
  return std::move(*db);
}

void BM_MonthSummaryAndParts(benchmark::State& state) {
  // Declared before the database, so it is destroyed after it: the connection closes while its
  // folder object still exists.
  BenchDir dir;
  auto db = open_month(state, dir);
  // open_month has already marked the benchmark as skipped, with the reason.
  if (!db) return;
  const std::int64_t to = kMonthStart + kMonthSeconds;
  for (auto _ : state) {
    // Both calls are given the database and the same bounds, not entries already read, which is
    // the difference from BM_CloseMonthReadOnce. The end bound is the first second of April, later
    // than the last entry.
    auto summary = korva::day_summary(*db, kMonthStart, to);
    auto parts = korva::month_parts(*db, kMonthStart, to, korva::AgentCounts{20, 0});
    if (!summary || !parts) {
      state.SkipWithError("the ledger does not read");
      break;
    }
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(parts);
  }
  state.counters["entries"] = static_cast<double>(kMonthEntries);
}
// The fixed count matters: left to choose its own, the library may call the function several times
// with growing counts, and each call would write the whole ledger again. Wall-clock time is
// reported, since that is what waiting hooks feel.
BENCHMARK(BM_MonthSummaryAndParts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Closing a month as the closer runs it: the month is read once, and the
// summary and the month parts are both made from those entries.
void BM_CloseMonthReadOnce(benchmark::State& state) {
  BenchDir dir;
  auto db = open_month(state, dir);
  if (!db) return;
  const std::int64_t to = kMonthStart + kMonthSeconds;
  for (auto _ : state) {
    // The whole month stays in memory until the end of the pass, so filling and freeing that
    // memory is part of the measured time.
    auto entries = korva::read_log_entries_between(*db, kMonthStart, to);
    if (!entries) {
      state.SkipWithError("the ledger does not read");
      break;
    }
    // The database is still passed along with the entries, because the ledger's head is read from
    // it.
    auto summary = korva::day_summary(*db, *entries, to);
    if (!summary) {
      state.SkipWithError("the head does not read");
      break;
    }
    Json parts = korva::month_parts(*entries, korva::AgentCounts{20, 0});
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(parts);
  }
  state.counters["entries"] = static_cast<double>(kMonthEntries);
}
BENCHMARK(BM_CloseMonthReadOnce)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Closing a month as the closer now runs it: the entries are counted as they
// are read, for the summary and the month parts in the same pass, and the
// month is never held in memory.
void BM_CloseMonthCountedAsRead(benchmark::State& state) {
  BenchDir dir;
  auto db = open_month(state, dir);
  if (!db) return;
  const std::int64_t to = kMonthStart + kMonthSeconds;
  for (auto _ : state) {
    // Made anew in each pass; a tally kept between passes would add the month to itself.
    korva::PeriodTally tally(true);
    auto read = korva::for_each_log_entry_between(*db, kMonthStart, to,
                                                  [&tally](const korva::LogEntry& entry) { tally.add(entry); });
    auto head = korva::log_head_before(*db, to);
    // Checked before the tally is used, so a read that stopped halfway never becomes a summary.
    if (!read || !head) {
      state.SkipWithError("the ledger does not read");
      break;
    }
    Json summary = tally.summary(*head);
    Json parts = tally.month_parts(korva::AgentCounts{20, 0});
    benchmark::DoNotOptimize(summary);
    benchmark::DoNotOptimize(parts);
  }
  state.counters["entries"] = static_cast<double>(kMonthEntries);
}
BENCHMARK(BM_CloseMonthCountedAsRead)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
