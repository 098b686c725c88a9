// Draft inspection runs on the connection thread of every mail draft an
// agent creates or changes, so the agent waits for it: a 10 KiB plain
// draft, an 8 MiB multipart/alternative draft whose quoted-printable HTML
// part holds 10,000 remote references, and an 8 MiB hostile HTML draft made
// of tag openings that never close, which the pattern's work limit must cut
// short.

#include <benchmark/benchmark.h>

#include <string>

#include "core/broker/copies/draft_inspect.hpp"

namespace {

constexpr std::size_t kEightMiB = 8u << 20;

std::string plain_draft_10kib() {
  std::string message =
      "From: me@example.com\r\nTo: \"Ann Lee\" <ann@example.com>,\r\n\tbob@example.org\r\n"
      "Cc: carol@example.net\r\nSubject: quarterly figures\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  const std::string line = "The figures for the quarter are attached below, with the notes from Tuesday.\r\n";
  while (message.size() < 10 * 1024) message += line;
  message.resize(10 * 1024);
  return message;
}

// Quoted-printable as mail programs write it: "=" escaped, lines cut at 76
// characters with soft line breaks.
std::string quoted_printable(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t column = 0;
  for (const char c : text) {
    const std::string piece = c == '=' ? "=3D" : std::string(1, c);
    if (column + piece.size() > 75) {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

std::string html_alternative_8mib() {
  std::string html = "<html><body>";
  const std::string filler =
      "<p>Quarterly figures follow, with the notes from Tuesday's meeting and the plan for spring.</p>\n";
  const std::size_t references = 10'000;
  // The references are spread evenly through the HTML, the filler between.
  const std::size_t html_target = kEightMiB * 85 / 100;
  const std::size_t gap = html_target / references;
  for (std::size_t i = 0; i < references; ++i) {
    html += "<img width=\"1\" height=\"1\" src=\"https://t" + std::to_string(i % 40) + ".tracker.example/p/" +
            std::to_string(i) + ".gif\">";
    const std::size_t until = html.size() + gap;
    while (html.size() < until) html += filler;
  }
  html += "</body></html>";
  std::string message =
      "To: ann@example.com\r\nSubject: figures\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/alternative; boundary=\"=_alt\"\r\n\r\n"
      "--=_alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
  while (message.size() < kEightMiB / 10) message += "Quarterly figures follow.\r\n";
  message += "\r\n--=_alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  message += quoted_printable(html);
  message += "\r\n--=_alt--\r\n";
  message.resize(std::min(message.size(), kEightMiB));
  return message;
}

std::string hostile_html_8mib() {
  std::string message = "To: ann@example.com\r\nContent-Type: text/html\r\n\r\n<img src=\"https://first.example/\">";
  while (message.size() < kEightMiB) message += "<img alt=x title=y ";
  return message;
}

void inspect(benchmark::State& state, const std::string& raw, std::size_t expected_hosts) {
  for (auto _ : state) {
    korva::DraftMeta meta = korva::inspect_draft(raw);
    if (meta.images.size() != expected_hosts) state.SkipWithError("unexpected number of hosts");
    benchmark::DoNotOptimize(meta);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw.size()));
}

void BM_InspectDraftPlain10KiB(benchmark::State& state) { inspect(state, plain_draft_10kib(), 0); }
BENCHMARK(BM_InspectDraftPlain10KiB)->Unit(benchmark::kMicrosecond);

void BM_InspectDraftHtml8MiB10kReferences(benchmark::State& state) {
  inspect(state, html_alternative_8mib(), korva::kDraftImageHosts);
}
BENCHMARK(BM_InspectDraftHtml8MiB10kReferences)->Unit(benchmark::kMillisecond);

void BM_InspectDraftHostile8MiB(benchmark::State& state) { inspect(state, hostile_html_8mib(), 1); }
BENCHMARK(BM_InspectDraftHostile8MiB)->Unit(benchmark::kMillisecond);

}  // namespace
