// Speed of the work every decision does: building the canonical text of a
// record, signing it and checking the envelope; and the token comparison
// that every request pays.

#include <benchmark/benchmark.h>

#include <string>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"

namespace {

// Builds the same record on each call, so the benchmarks below that use it measure equal input.
korva::Json record_of_about_1kb() {
  korva::Json rec = korva::Json::object();
  rec.set("version", 7);
  rec.set("prev_hash", std::string(64, 'a'));
  korva::Json rules = korva::Json::array();
  for (int i = 0; i < 8; ++i) {
    korva::Json r = korva::Json::object();
    r.set("id", "rule-" + std::to_string(i));
    // Even i gives "allow" and odd i "ask": rule-0 allows, rule-1 asks, four of each.
    r.set("mode", i % 2 ? "ask" : "allow");
    r.set("service", "mail");
    r.set("scope", "inbox/work/" + std::to_string(i));
    r.set("origin", korva::Json(korva::Json::Object{{"kind", "rule"}}));
    rules.push_back(std::move(r));
  }
  rec.set("rules", std::move(rules));
  // The dash and the "ț" take several bytes each in UTF-8, so the canonical writer also meets text
  // beyond ASCII.
  rec.set("slip", "The agent may read mail. Ask before it sends anything – mulțumesc.");
  return rec;
}

korva::OwnerKey test_key() {
  korva::ed25519::Seed seed{};
  // A fixed pattern keeps the key equal between runs; over a 32-byte seed it goes 1, 8, 15 up to
  // 218, so no value wraps.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return korva::owner_key_from_seed(seed);
}

// Record and key are made before the loop, so their cost stays out of the timing.
void BM_CanonicalSignCheck1KB(benchmark::State& state) {
  const korva::Json rec = record_of_about_1kb();
  const korva::OwnerKey key = test_key();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = korva::canonical_json(rec);
    korva::SignedDoc doc = korva::sign_canonical(key, text);
    auto ok = korva::check_signed_doc(doc);
    benchmark::DoNotOptimize(ok);
    bytes = text.size();
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CanonicalSignCheck1KB);

// The same record without signing or checking; the gap to BM_CanonicalSignCheck1KB is roughly what
// those two steps cost.
void BM_CanonicalOnly1KB(benchmark::State& state) {
  const korva::Json rec = record_of_about_1kb();
  for (auto _ : state) benchmark::DoNotOptimize(korva::canonical_json(rec));
}
BENCHMARK(BM_CanonicalOnly1KB);

void BM_ConstantTimeEqTokens(benchmark::State& state) {
  const std::string a(64, 'c');
  std::string b = a;
  // Equal lengths and a difference only in the last character: even a comparison that stops early
  // would have to read all 64.
  b[63] = 'd';
  for (auto _ : state) {
    benchmark::DoNotOptimize(korva::constant_time_eq(a, b));
  }
}
BENCHMARK(BM_ConstantTimeEqTokens);

}  // namespace
