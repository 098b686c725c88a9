// Signing runs on every call to an exchange, just before it is sent: an
// OKX order (the hmac family with an ISO timestamp and four headers), a
// Kraken order (its own SHA-256 and HMAC-SHA512 scheme) and a Coinbase ES256
// token (the PEM read, the deterministic nonce and the curve arithmetic).
// Time and random bytes are fixed, as the signer takes them as inputs.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <string>

#include "core/broker/exchanges/exchange_sign.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/codec.hpp"

namespace {

constexpr const char* kCoinbasePem =
    "-----BEGIN EC PRIVATE KEY-----\\n"
    "MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\\n"
    "-----END EC PRIVATE KEY-----\\n";

korva::SignInput base_input() {
  korva::SignInput in;
  in.now_ms = 1734220800123;
  for (std::size_t i = 0; i < in.random.size(); ++i) in.random[i] = static_cast<std::uint8_t>(i * 7);
  return in;
}

void run(benchmark::State& state, std::string_view profile_id, const korva::SignInput& in) {
  const auto profile = korva::lookup_profile(profile_id);
  if (!profile || !korva::sign_exchange_request(*profile, in)) {
    state.SkipWithError("signing failed");
    return;
  }
  for (auto _ : state) {
    auto signed_request = korva::sign_exchange_request(*profile, in);
    benchmark::DoNotOptimize(signed_request);
  }
}

void BM_SignOkxOrder(benchmark::State& state) {
  korva::SignInput in = base_input();
  in.method = "POST";
  in.path = "/api/v5/trade/order";
  in.body = R"({"instId":"BTC-USDT","tdMode":"cash","side":"buy","ordType":"limit","px":"42000.5","sz":"0.01"})";
  in.host = "www.okx.com";
  in.content_type = "application/json";
  in.key_text = "a1b2c3d4-e5f6-7890-abcd-ef1234567890:0123456789ABCDEF0123456789ABCDEF:my-passphrase";
  run(state, "okx", in);
}
BENCHMARK(BM_SignOkxOrder)->Unit(benchmark::kMicrosecond);

void BM_SignKrakenOrder(benchmark::State& state) {
  korva::SignInput in = base_input();
  in.method = "POST";
  in.path = "/0/private/AddOrder";
  in.body = "nonce=1734220800123&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25";
  in.host = "api.kraken.com";
  in.content_type = "application/x-www-form-urlencoded";
  in.key_text =
      "kraken-api-key:kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==";
  run(state, "kraken", in);
}
BENCHMARK(BM_SignKrakenOrder)->Unit(benchmark::kMicrosecond);

void BM_SignCoinbaseEs256(benchmark::State& state) {
  korva::SignInput in = base_input();
  in.method = "POST";
  in.path = "/api/v3/brokerage/orders";
  in.body = R"({"client_order_id":"c1","product_id":"BTC-USD","side":"BUY"})";
  in.host = "api.coinbase.com";
  in.content_type = "application/json";
  in.key_text = std::string("organizations/org-1/apiKeys/key-1:") + kCoinbasePem;
  run(state, "coinbase", in);
}
BENCHMARK(BM_SignCoinbaseEs256)->Unit(benchmark::kMicrosecond);

// OpenSSL's own ECDSA signing (random nonce) of a token-sized input with the
// same key, for comparison with the deterministic signing above.
void BM_OpensslEs256Reference(benchmark::State& state) {
  std::string pem = kCoinbasePem;
  for (std::size_t at = pem.find("\\n"); at != std::string::npos; at = pem.find("\\n", at)) pem.replace(at, 2, "\n");
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    state.SkipWithError("no key");
    return;
  }
  const std::string message(260, 'a');
  unsigned char signature[80];
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t size = sizeof signature;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    EVP_DigestSign(ctx, signature, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(signature);
  }
  EVP_PKEY_free(key);
}
BENCHMARK(BM_OpensslEs256Reference)->Unit(benchmark::kMicrosecond);

}  // namespace
