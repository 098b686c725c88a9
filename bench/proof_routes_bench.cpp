// The proof routes on the service's main thread, where every hook waits
// while they run: the check of a folder of 1,000 records, the list of 400,
// the export of a month record, and the ledger check over a million
// entries, with the peak resident memory the check leaves behind.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "bench/bench_data_folder.hpp"
#include "bench/bench_dir.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/proof/calendar.hpp"
#include "core/proof/checked_proof.hpp"
#include "core/proof/proof_write.hpp"
#include "korvad/api_reply.hpp"
#include "korvad/routes/api.hpp"
#include "korvad/routes/proof_routes.hpp"
#include "korvad/service_context.hpp"

namespace {

using korva::Json;

// Each run's data in a private folder, named for this file's benchmarks.
class RoutesBenchDir : public korva::bench::BenchDir {
 public:
  RoutesBenchDir() : korva::bench::BenchDir("korva-proof-routes-bench") {}
};

// One key for the whole process: the records are signed with it and owner.pub is taken from it,
// and the two must match.
const korva::OwnerKey& routes_key() {
  static const korva::OwnerKey key = korva::bench::bench_owner_key();
  return key;
}

// The members every record carries, for the period [first, last] in days.
Json record_base(std::string_view kind, std::int64_t first, std::int64_t last) {
  Json record = Json::object();
  record.set("kind", kind);
  record.set("version", 1);
  record.set("from", first * 86400);
  // The end is exclusive. A single day has first equal to last and covers 86400 seconds; a week
  // passes monday and monday + 6 and covers 604800.
  record.set("to", (last + 1) * 86400);
  record.set("seconds", (last + 1 - first) * 86400);
  record.set("utc_offset_start", 0);
  record.set("utc_offset_end", 0);
  record.set("limit_en", korva::kProofLimitEn);
  Json log = Json::object();
  log.set("entries", 3000);
  log.set("first_seq", 1);
  log.set("last_seq", 3000);
  Json head = Json::object();
  head.set("seq", 3000);
  head.set("hash", std::string(64, 'c'));
  log.set("head", std::move(head));
  record.set("log", std::move(log));
  Json totals = Json::object();
  // The totals match the five assistants below: 5 * 400 allowed, 5 * 140 asked and 5 * 60 stopped.
  totals.set("allowed", 2000);
  totals.set("asked", 700);
  totals.set("stopped", 300);
  record.set("totals", std::move(totals));
  Json assistants = Json::array();
  for (int i = 0; i < 5; ++i) {
    Json agent = Json::object();
    agent.set("id", "mcp:agent-" + std::to_string(i));
    agent.set("name_en", "Agent " + std::to_string(i));
    agent.set("allowed", 400);
    agent.set("asked", 140);
    agent.set("stopped", 60);
    assistants.push_back(std::move(agent));
  }
  record.set("assistants", std::move(assistants));
  return record;
}

// Both ends are included, so a week lists 7 days and a January 31. The digests are null: these
// weeks and months do not refer to the stored day records.
Json day_list(std::int64_t first, std::int64_t last) {
  Json days = Json::array();
  for (std::int64_t d = first; d <= last; ++d) {
    Json day = Json::object();
    day.set("date", korva::date_label(d));
    day.set("sha256", nullptr);
    days.push_back(std::move(day));
  }
  return days;
}

// Adds to a record from record_base the members that only months have. The chain range 1 to 3000
// repeats the log range set there, and the 4 second keys needed are the 3 given plus the 1
// refused.
void add_month_parts(Json& record) {
  Json deciders = Json::object();
  Json this_device = Json::object();
  this_device.set("yes", 30);
  this_device.set("no", 5);
  deciders.set("this_device", std::move(this_device));
  deciders.set("phones", Json::array());
  Json second_key = Json::object();
  second_key.set("needed", 4);
  second_key.set("given", 3);
  second_key.set("refused", 1);
  second_key.set("expired", 0);
  deciders.set("second_key", std::move(second_key));
  record.set("deciders", std::move(deciders));
  Json chain = Json::object();
  chain.set("from_seq", 1);
  chain.set("to_seq", 3000);
  chain.set("unbroken", true);
  record.set("chain", std::move(chain));
}

// Signs and stores one record and returns the digest for the next record of its kind to carry, or
// none when the file could not be written. The digest is taken over the signed payload, not over
// the text of the file.
std::optional<std::string> store(const std::filesystem::path& folder, const Json& record, std::string_view kind,
                                 const std::string& label) {
  const korva::SignedDoc doc = korva::sign_json_value(routes_key(), record);
  if (!korva::write_proof_once(folder, kind, label, doc)) return std::nullopt;
  return korva::sha256_hex(doc.payload);
}

// A data folder with the owner's public key and 1,000 chained records:
// 850 days, 120 weeks and 30 months.
struct RecordFolder {
  RoutesBenchDir dir;
  // A constructor has no return value, so it reports through this flag. It turns true only at the
  // very end, and an early return leaves it false.
  bool ready = false;

  RecordFolder() {
    std::FILE* pub = std::fopen((dir.path() / "owner.pub").c_str(), "w");
    if (pub == nullptr) return;
    // An empty object is signed just to get the public key in the same text form that the signed
    // records carry.
    std::fputs(korva::sign_json_value(routes_key(), Json::object()).pubkey.c_str(), pub);
    std::fclose(pub);
    const std::filesystem::path folder = korva::proof_dir(dir.path());
    // The Monday start matters to the week loop, which steps on from here by sevens. The 850 days
    // run to 2025-04-30, the 120 weeks to Sunday 2025-04-20.
    const std::int64_t first_day = korva::days_from_civil(2023, 1, 2);  // a Monday
    std::optional<std::string> prev;
    for (std::int64_t d = first_day; d < first_day + 850; ++d) {
      Json record = record_base(korva::kProofKindDay, d, d);
      record.set("date", korva::date_label(d));
      // The first record of a kind has no predecessor and says null; each later one carries the
      // digest that store returned for the one before.
      record.set("prev_day_sha256", prev ? Json(*prev) : Json(nullptr));
      prev = store(folder, record, korva::kProofKindDay, korva::date_label(d));
      if (!prev) return;
    }
    // Days, weeks and months form three separate chains. Without this reset the first week would
    // name the last day as its predecessor.
    prev.reset();
    for (std::int64_t w = 0; w < 120; ++w) {
      const std::int64_t monday = first_day + 7 * w;
      Json record = record_base(korva::kProofKindWeek, monday, monday + 6);
      record.set("week", korva::iso_week_label(monday));
      record.set("monday", korva::date_label(monday));
      record.set("sunday", korva::date_label(monday + 6));
      record.set("days", day_list(monday, monday + 6));
      record.set("prev_week_sha256", prev ? Json(*prev) : Json(nullptr));
      prev = store(folder, record, korva::kProofKindWeek, korva::iso_week_label(monday));
      if (!prev) return;
    }
    prev.reset();
    for (int m = 0; m < 30; ++m) {
      // Counts months from January 2023: m = 12 gives 2024-01, and the last, m = 29, gives
      // 2025-06.
      const std::int64_t year = 2023 + m / 12;
      const std::int64_t month = 1 + m % 12;
      const auto [first, last] = korva::month_days(year, month);
      Json record = record_base(korva::kProofKindMonth, first, last);
      record.set("month", korva::month_label(year, month));
      record.set("first_day", korva::date_label(first));
      record.set("last_day", korva::date_label(last));
      record.set("days", day_list(first, last));
      record.set("prev_month_sha256", prev ? Json(*prev) : Json(nullptr));
      add_month_parts(record);
      prev = store(folder, record, korva::kProofKindMonth, korva::month_label(year, month));
      if (!prev) return;
    }
    ready = true;
  }
};

RecordFolder& record_folder() {
  // Built on the first call and shared by the three route benchmarks, since signing and writing
  // 1,000 records is slow. The object is never destroyed.
  static RecordFolder* shared = new RecordFolder();
  return *shared;
}

// One owner's request through the route table, as the request loop hands
// it over, written to the bytes that go on the wire.
void run_route(benchmark::State& state, std::string_view method, std::string_view target, std::string_view body) {
  // Fetched before the loop, so the time spent building the folder is not counted.
  RecordFolder& records = record_folder();
  if (!records.ready) {
    state.SkipWithError("could not build the record folder");
    return;
  }
  korva::ServiceContext context;
  context.data_dir = records.dir.path();
  context.start_time = 1'700'000'000;
  const korva::CallSetting setting{1'800'000'000, 0, std::chrono::milliseconds(0), 0};
  for (auto _ : state) {
    // The status alone decides whether the pass counts as good; the content of the reply is not
    // examined.
    const korva::ApiReply reply = korva::serve_call(context, false, method, target, body, std::nullopt, setting);
    if (reply.status != 200) {
      state.SkipWithError("the route did not answer 200");
      return;
    }
    // Turning the reply into wire bytes is timed too, and DoNotOptimize keeps the compiler from
    // dropping a result nobody uses.
    benchmark::DoNotOptimize(korva::wire_reply(reply));
  }
}

// Goal: under 1 s.
void BM_ProofVerifyOf1000Records(benchmark::State& state) { run_route(state, "GET", "/v1/proof/verify", ""); }
BENCHMARK(BM_ProofVerifyOf1000Records)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Goal: under 300 ms.
void BM_ProofListOf400(benchmark::State& state) { run_route(state, "GET", "/v1/proof/list?limit=400", ""); }
BENCHMARK(BM_ProofListOf400)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// Goal: under 50 ms. Both files are written each time.
void BM_ProofExportOfAMonth(benchmark::State& state) {
  // The label has to name a month that RecordFolder stored. 2025-06 is its last, so making fewer
  // months there would break this request.
  run_route(state, "POST", "/v1/proof/export", R"({"for":"auditor","kind":"month","label":"2025-06"})");
}
BENCHMARK(BM_ProofExportOfAMonth)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// A ledger of a million entries with its head row, made by direct inserts.
struct MillionLedger {
  RoutesBenchDir dir;
  korva::SqliteDb db;
  bool ready = false;

  MillionLedger() {
    auto opened = korva::open_log_db(dir.path() / "log.db");
    if (!opened) return;
    db = std::move(*opened);
    // One transaction for the million inserts; a commit for each row would make the setup far
    // slower.
    if (!db.exec("BEGIN")) return;
    auto insert = db.prepare(
        "INSERT INTO log_entries (seq, ts, kind, body, prev_hash, hash) VALUES (?1, ?2, 'decision', ?3, ?4, ?5)");
    if (!insert) return;
    // The first entry links to 64 zeros, each later one to the hash of the entry before it.
    std::string prev(64, '0');
    for (std::int64_t seq = 1; seq <= 1'000'000; ++seq) {
      const std::int64_t ts = 1'700'000'000 + seq;
      // Written as text rather than through Json, which spares building a million objects. The
      // keys are in alphabetical order, and only a number is inserted, so nothing needs escaping.
      // The same string is hashed and stored.
      const std::string body = R"({"action":"read","agent":"claude-code","outcome":"allow","path":"/home/u/p/f)" +
                               std::to_string(seq) + R"(.txt","reason":"rule_allow"})";
      std::string hash = korva::log_entry_hash(seq, ts, "decision", body, prev);
      if (!insert->bind(1, seq) || !insert->bind(2, ts) || !insert->bind(3, body) || !insert->bind(4, prev) ||
          !insert->bind(5, hash) || !insert->run()) {
        return;
      }
      insert->reset();
      // The hash is moved only after the insert has run, because the statement is bound to it
      // until then.
      prev = std::move(hash);
    }
    auto head = db.prepare("INSERT OR REPLACE INTO log_meta (k, v) VALUES ('head', ?1)");
    // The number is written out here and must equal the last sequence number of the loop above.
    if (!head || !head->bind(1, "1000000:" + prev) || !head->run()) return;
    ready = static_cast<bool>(db.exec("COMMIT"));
  }
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // On Linux this is in KiB and is the highest value the process has ever reached. It never falls,
  // even after memory is freed.
  return usage.ru_maxrss;
}

// Goal: under 2 s and under 200 MB of peak resident memory. Run it alone
// (--benchmark_filter) so that the peak is this check's: the counters give
// the process's peak before and after.
void BM_ProofChainOfAMillionEntries(benchmark::State& state) {
  static MillionLedger* ledger = new MillionLedger();
  if (!ledger->ready) {
    state.SkipWithError("could not build the ledger");
    return;
  }
  // Read after the ledger is built, so whatever peak the building caused is already in this figure
  // and is not blamed on the check.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    const auto checked = korva::check_ledger_chain(ledger->db);
    // The count is compared as well as the success, so a check that covered fewer entries than the
    // ledger holds is not timed as a good one.
    if (!checked || *checked != 1'000'000) {
      state.SkipWithError("the chain did not check");
      return;
    }
  }
  // From KiB to MiB: 204800 KiB are shown as 200.
  state.counters["peak_rss_mib_before"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_mib_after"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ProofChainOfAMillionEntries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// The same check with every entry loaded at once, for comparison: what the
// paged reading saves.
void BM_ProofChainOfAMillionEntriesAllInMemory(benchmark::State& state) {
  // A second ledger, separate from the one in the paged benchmark, so running both means a million
  // inserts twice.
  static MillionLedger* ledger = new MillionLedger();
  if (!ledger->ready) {
    state.SkipWithError("could not build the ledger");
    return;
  }
  // Because the peak never falls, a benchmark run earlier in the same process raises this starting
  // value. Compare the two ways of checking in separate runs.
  const long before = peak_rss_kib();
  for (auto _ : state) {
    // Loads the entries into memory together before the first hash is checked. They are freed at
    // the end of the pass, inside the measured time.
    const auto entries = korva::read_all_log_entries(ledger->db);
    if (!entries || !korva::check_log_chain(*entries)) {
      state.SkipWithError("the chain did not check");
      return;
    }
  }
  state.counters["peak_rss_mib_before"] = static_cast<double>(before) / 1024.0;
  state.counters["peak_rss_mib_after"] = static_cast<double>(peak_rss_kib()) / 1024.0;
}
BENCHMARK(BM_ProofChainOfAMillionEntriesAllInMemory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
