// Classification runs on every brokered call before anything is sent: a
// mail draft carrying a 1 MiB raw message (decoded and its headers read)
// and a Kraken order (the money-move check, endpoint matching and the order
// reading).

#include <benchmark/benchmark.h>

#include <string>

#include "core/broker/services/service_call.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"

namespace {

korva::Json draft_body() {
  std::string message =
      "From: me@example.com\r\nTo: \"Ann Lee\" <ann@example.com>,\r\n\tbob@example.org\r\n"
      "Cc: carol@example.net\r\nSubject: quarterly figures\r\nContent-Type: text/plain\r\n\r\n";
  const std::string line = "The figures for the quarter are attached below, with the notes from Tuesday.\r\n";
  while (message.size() < (1u << 20)) message += line;
  message.resize(1u << 20);
  korva::Json body = korva::Json::object();
  body.set("message", korva::Json::object()).set("raw", korva::base64url_encode(korva::as_bytes(message)));
  return body;
}

void BM_ClassifyMailDraft1MiB(benchmark::State& state) {
  const korva::Json body = draft_body();
  for (auto _ : state) {
    korva::ClassifiedCall call = korva::classify_service_call("gmail", "POST", "/gmail/v1/users/me/drafts", body);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_ClassifyMailDraft1MiB)->Unit(benchmark::kMillisecond);

void BM_ClassifyKrakenOrder(benchmark::State& state) {
  korva::Json body = korva::Json::object();
  body.set("nonce", "1734220800000");
  body.set("ordertype", "limit");
  body.set("pair", "XBTUSD");
  body.set("price", "30000.5");
  body.set("type", "buy");
  body.set("volume", "0.5");
  for (auto _ : state) {
    korva::ClassifiedCall call = korva::classify_service_call("kraken", "POST", "/0/private/AddOrder", body);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_ClassifyKrakenOrder)->Unit(benchmark::kMicrosecond);

}  // namespace
