// Speed of value mining and text fingerprints, which run over every text an
// agent sends or reads: a 10 KB mixed text, 100 KB of prose to fingerprint,
// and megabyte texts of the long runs that would make a plain
// regular-expression walk quadratic.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "core/action/text_fingerprint.hpp"
#include "core/action/values.hpp"

namespace {

// Builds synthetic texts in memory and times value extraction and fingerprinting over them. Three
// builders make the inputs: paragraphs dense with values, plain prose, and one unit repeated. Each
// benchmark builds its text before the timed loop, so only the library call is measured, and then
// reports throughput from the text's byte count. The texts are the same on each run, so figures
// can be compared between builds.
std::string mixed_text(std::size_t size) {
  static constexpr std::string_view kParagraphs[] = {
      "Hi team, the invoice from Halden Partners is attached. Please pay 1.234,50 EUR to "
      "RO49 AAAA 1B31 0075 9384 0000 before Friday and confirm to billing@halden-partners.ro. ",
      "The staging dashboard moved to https://Dash.Example.co.uk/app/../status?env=stage#top, "
      "ask ops+alerts@example.com if it does not load. Call +40 712 345 678 when it is down. ",
      "Refund of $1,000 goes to 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed or, failing that, to "
      "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4. Nothing else changes this quarter. ",
      "Meeting notes: we discussed the roadmap, the hiring plan for the spring and the budget of "
      "12 RON per seat; the numbers 2024, 31, 7 and 1999 came up without any currency at all. ",
  };
  std::string text;
  std::size_t i = 0;
  while (text.size() < size) text += kParagraphs[i++ % std::size(kParagraphs)];
  // The loop stops at or past size, so the excess is cut here; the last paragraph may end
  // mid-value.
  text.resize(size);
  return text;
}

std::string prose(std::size_t size) {
  static constexpr std::string_view kWords[] = {"the",     "quarterly", "results", "show",   "revenue", "fell",
                                                "sharply", "across",    "every",   "region", "while",   "costs",
                                                "Müller",  "rose",      "by",      "12%",    "again."};
  std::string text;
  std::size_t i = 0;
  while (text.size() < size) {
    // Steps through the 17 words out of order: i = 0, 1, 2, 3 picks indexes 0, 7, 14, 5. Without i
    // / 3 the sequence would repeat every 17 words; with it, every 51.
    text += kWords[(i * 7 + i / 3) % std::size(kWords)];
    text += (i % 11 == 10) ? ",\n" : " ";
    ++i;
  }
  text.resize(size);
  return text;
}

// Appends whole units and does not trim, so the result can exceed size by up to one unit less a
// byte. The unit must not be empty, or the loop would never end for a nonzero size.
std::string repeated(std::string_view unit, std::size_t size) {
  std::string text;
  while (text.size() < size) text += unit;
  return text;
}

void BM_ExtractValues10KB(benchmark::State& state) {
  const std::string text = mixed_text(10 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(korva::extract_values(text));
  // Total bytes over all iterations, from which the library derives bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractValues10KB);

void BM_TextFingerprints100KB(benchmark::State& state) {
  const std::string text = prose(100 * 1024);
  for (auto _ : state) benchmark::DoNotOptimize(korva::text_fingerprints(text, 0x0123456789abcdefULL));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextFingerprints100KB);

void BM_ExtractValues1MBMixed(benchmark::State& state) {
  // The 10 KB benchmark's paragraphs at about 102 times the length: with linear work, the
  // throughput of the two should stay close.
  const std::string text = mixed_text(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(korva::extract_values(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractValues1MBMixed)->Unit(benchmark::kMillisecond);

void BM_ExtractValues1MBLetterRun(benchmark::State& state) {
  // 1,048,576 letters, then an at sign with no dotted domain after it. A matcher that retries an
  // address from each letter would rescan the rest of the run each time, about n * n / 2 steps.
  const std::string text = repeated("a", 1 << 20) + "@x";
  for (auto _ : state) benchmark::DoNotOptimize(korva::extract_values(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractValues1MBLetterRun)->Unit(benchmark::kMillisecond);

void BM_ExtractValues1MBDigitRun(benchmark::State& state) {
  // 524,288 single digits with spaces between, so a pattern that lets spaces group digits could
  // run on from each digit to the end.
  const std::string text = repeated("1 ", 1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(korva::extract_values(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ExtractValues1MBDigitRun)->Unit(benchmark::kMillisecond);

}  // namespace
