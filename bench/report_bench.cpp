// The HTML and the PDF page of one month record (31 days, 20 agents), made
// one after the other as the export route makes them on the main thread,
// each with its check of the signed record.
// The goal is both pages together under 20 ms.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/bench_data_folder.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/proof/report_html.hpp"
#include "core/proof/report_pdf.hpp"
#include "core/proof/report_text.hpp"

namespace {

using namespace korva;

Json counts(std::initializer_list<std::pair<const char*, std::uint64_t>> members) {
  Json o = Json::object();
  for (const auto& [name, value] : members) o.set(name, value);
  return o;
}

// A month record shaped like the ones the service writes for March 2025.
Json month_payload() {
  Json p = Json::object();
  p.set("kind", kProofKindMonth);
  p.set("version", 1);
  p.set("month", "2025-03");
  p.set("first_day", "2025-03-01");
  p.set("last_day", "2025-03-31");
  p.set("from", 1740787200);
  p.set("to", 1743465600);
  p.set("seconds", 1743465600 - 1740787200);
  p.set("utc_offset_start", 0);
  p.set("utc_offset_end", 0);
  p.set("limit_en", kPrintedLimit);
  p.set("prev_month_sha256", std::string(64, 'a'));
  Json days = Json::array();
  for (int d = 1; d <= 31; ++d) {
    char label[16];
    std::snprintf(label, sizeof label, "2025-03-%02d", d);
    Json e = Json::object();
    e.set("date", label);
    e.set("sha256", sha256_hex(std::string_view(label)));
    days.push_back(e);
  }
  p.set("days", days);
  Json log = counts({{"entries", 4549}, {"first_seq", 10001}, {"last_seq", 14549}});
  Json head = Json::object();
  head.set("seq", 14549);
  head.set("hash", std::string(64, 'b'));
  log.set("head", head);
  p.set("log", log);
  p.set("totals", counts({{"allowed", 4210}, {"asked", 312}, {"stopped", 27}}));
  p.set("answers", counts({{"yes", 250}, {"always", 40}, {"no", 22}}));
  p.set("money_actions", counts({{"let_through", 3}, {"asked", 12}, {"refused", 1}}));
  Json assistants = Json::array();
  for (int i = 0; i < 20; ++i) {
    Json a = counts({{"allowed", 200u + i}, {"asked", 15}, {"stopped", 1}});
    a.set("id", "agent-" + std::to_string(i));
    a.set("name_en", "Agent number " + std::to_string(i));
    assistants.push_back(a);
  }
  p.set("assistants", assistants);
  Json deciders = Json::object();
  deciders.set("this_device", counts({{"yes", 200}, {"no", 20}}));
  Json phones = Json::array();
  Json phone = counts({{"yes", 90}, {"no", 2}});
  phone.set("device", "0a1b2c3d");
  phones.push_back(phone);
  deciders.set("phones", phones);
  deciders.set("second_key", counts({{"needed", 4}, {"given", 3}, {"refused", 1}, {"expired", 0}}));
  p.set("deciders", deciders);
  p.set("agents", counts({{"covered", 18}, {"watching", 2}}));
  Json chain = Json::object();
  chain.set("from_seq", 10001);
  chain.set("to_seq", 14550);
  chain.set("unbroken", true);
  p.set("chain", chain);
  return p;
}

void BM_MonthReportHtmlAndPdf(benchmark::State& state) {
  const OwnerKey key = korva::bench::bench_owner_key();
  const Json payload = month_payload();
  const SignedDoc doc = sign_canonical(key, canonical_json(payload));
  const std::string owner = key.public_key_hex();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Each report checks the record again, as the export route has them do.
    const auto html = html_report(doc, owner, Audience::Auditor);
    const auto pdf = pdf_report(doc, owner, Audience::Auditor);
    if (!html || !pdf) {
      const std::string why = (html ? pdf.error() : html.error()).text();
      state.SkipWithError(("the sample month record does not check: " + why).c_str());
      break;
    }
    bytes = html->size() + pdf->size();
    benchmark::DoNotOptimize(html->data());
    benchmark::DoNotOptimize(pdf->data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MonthReportHtmlAndPdf)->Unit(benchmark::kMillisecond);

}  // namespace
