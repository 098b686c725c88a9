#include "core/broker/exchanges/exchange_sign.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/broker/exchanges/es256.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// The P-256 key of RFC 6979 appendix A.2.5 in both PEM forms.
constexpr std::string_view kSec1Pem =
    "-----BEGIN EC PRIVATE KEY-----\n"
    "MHcCAQEEIMmvqdhFunUWa1whV2ex1pNOUMPbNuibEnuKYisSD2choAoGCCqGSM49\n"
    "AwEHoUQDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7Yfps5mliLmDyn7Z5A/4QCLi8\n"
    "maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
    "-----END EC PRIVATE KEY-----\n";
constexpr std::string_view kPkcs8Pem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgya+p2EW6dRZrXCFX\n"
    "Z7HWk05Qw9s26JsSe4piKxIPZyGhRANCAARg/tS6JVqdMclh63TGNW1owEm4kjth\n"
    "+mzmaWIuYPKftnkD/hAIuLyZpBrp6VYovGTy8bIMLX6fUXejwpTURiKZ\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kPublicPem =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEYP7UuiVanTHJYet0xjVtaMBJuJI7\n"
    "Yfps5mliLmDyn7Z5A/4QCLi8maQa6elWKLxk8vGyDC1+n1F3o8KU1EYimQ==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view kPrivateHex = "c9afa9d845ba75166b5c215767b1d6934e50c3db36e89b127b8a622b120f6721";

const Profile& builtin(std::string_view id) {
  const auto profile = lookup_profile(id);
  if (!profile) throw std::runtime_error("no built-in profile " + std::string(id));
  return *profile;
}

SignInput input(std::string method, std::string path, std::string body, std::string key_text,
                std::uint64_t now_ms = 1700000000000) {
  SignInput in;
  in.method = std::move(method);
  in.path = std::move(path);
  in.body = std::move(body);
  in.key_text = std::move(key_text);
  in.content_type = "application/json";
  in.host = "api.example.com";
  in.now_ms = now_ms;
  for (std::size_t i = 0; i < in.random.size(); ++i) in.random[i] = static_cast<std::uint8_t>(i);
  return in;
}

std::string header(const SignedRequest& signed_request, std::string_view name) {
  for (const auto& [n, v] : signed_request.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

std::string hmac_text(std::string_view hash, std::string_view key, std::string_view message, bool base64) {
  const auto mac = hmac_bytes(hash, as_bytes(key), as_bytes(message));
  return base64 ? base64_encode(*mac) : hex_lower(*mac);
}

// A profile of the hmac family with only the settings a case needs.
Profile hmac_profile(Hmac_ hmac, std::string key_format = "key:secret") {
  Profile profile;
  profile.id = "test";
  profile.key_format = std::move(key_format);
  profile.sign.family = "hmac";
  profile.sign.hmac = std::move(hmac);
  return profile;
}

// ---- Published vectors ---------------------------------------------------------

TEST(ExchangeSignTest, KrakenPublishedVector) {
  SignInput in = input("POST", "/0/private/AddOrder",
                       "nonce=1616492376594&ordertype=limit&pair=XBTUSD&price=37500&type=buy&volume=1.25",
                       "kraken-key:kQH5HW/8p1uGOVjbgWA7FunAmGO8lsSUXNsu3eow76sz84Q18fWxnyRzBHCd3pd5nE9qa99HAZtuZuj6F1huXg==");
  in.content_type = "application/x-www-form-urlencoded";
  const auto got = sign_exchange_request(builtin("kraken"), in);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->headers, (std::vector<std::pair<std::string, std::string>>{
                              {"API-Key", "kraken-key"},
                              {"API-Sign",
                               "4/dpxb3iT4tp/ZCVEwSnEsLxx0bqyhLpdfOpc6fn7OR8+UClSV5n9E6aSS8MPtnRfp32bAb0nmbRn6H8ndwLUQ=="}}));
  EXPECT_EQ(got->path_and_query, "/0/private/AddOrder");
  EXPECT_EQ(got->body, in.body);
  EXPECT_FALSE(got->no_content_type);
}

constexpr std::string_view kBinanceKey =
    "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A:"
    "NhqPtmdSJYdKjVHjA7PZj4Mge3R5YNiP1e3UZjInClVN65XAbvqqM6A7H5fATj0j";

TEST(ExchangeSignTest, BinancePublishedVectors) {
  const std::string query =
      "symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC&quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559";
  // The query alone; an agent's own signature piece is dropped first.
  for (const std::string& path : {"/api/v3/order?" + query, "/api/v3/order?" + query + "&signature=abc"}) {
    const auto got = sign_exchange_request(builtin("binance"), input("POST", path, "", std::string(kBinanceKey)));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path_and_query,
              "/api/v3/order?" + query + "&signature=c8db56825ae71d6d79447849e617115f4a920fa2acdcab2b053c4b2838bd6b71");
    EXPECT_EQ(header(*got, "X-MBX-APIKEY"), "vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A");
  }
  // Query and form body, the agent's signature dropped from the body too.
  SignInput in = input("POST", "/api/v3/order?symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC",
                       "quantity=1&price=0.1&signature=x&&recvWindow=5000&timestamp=1499827319559",
                       std::string(kBinanceKey));
  in.content_type = "application/x-www-form-urlencoded";
  const auto got = sign_exchange_request(builtin("binance"), in);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body, "quantity=1&price=0.1&recvWindow=5000&timestamp=1499827319559");
  EXPECT_EQ(got->path_and_query,
            "/api/v3/order?symbol=LTCBTC&side=BUY&type=LIMIT&timeInForce=GTC"
            "&signature=0fd168b8ddb4876a0358a8d14d0c9f3da0e9b20c5d52b2a00fcf7d1c602f9a77");
}

TEST(ExchangeSignTest, GateGetAndPost) {
  const auto get = sign_exchange_request(
      builtin("gate"), input("GET", "/api/v4/spot/orders?currency_pair=BTC_USDT&status=open", "", "gate-key:gate-secret",
                             1541993715000));
  ASSERT_TRUE(get) << get.error();
  EXPECT_EQ(header(*get, "SIGN"),
            "83206d78299c3f88556219e0659b9725a7ae854c8b83b802f68a4d3b38734ebfc8580252f49c37c1e3bf0dfd5b34cc0233fda7ab2f6"
            "ed9302ebf10f13726069c");
  EXPECT_EQ(header(*get, "Timestamp"), "1541993715");
  EXPECT_EQ(header(*get, "KEY"), "gate-key");
  EXPECT_EQ(get->path_and_query, "/api/v4/spot/orders?currency_pair=BTC_USDT&status=open");
  const auto post = sign_exchange_request(
      builtin("gate"), input("POST", "/api/v4/spot/orders", R"({"currency_pair":"BTC_USDT","side":"buy"})",
                             "gate-key:gate-secret", 1541993715000));
  ASSERT_TRUE(post) << post.error();
  EXPECT_EQ(header(*post, "SIGN"),
            "36825660a321c701477f98d1c436e44879fc3f0771ccab352159aaed7bd11e5b63badbf27050c8cc72a9be67e3b1d52ea2f692ec9c8"
            "f457b40643c7ac25632c8");
}

TEST(ExchangeSignTest, OkxAndBybitStringsToSign) {
  // OKX's documented example: timestamp, method, path with query, body.
  const auto okx = sign_exchange_request(
      builtin("okx"), input("GET", "/api/v5/account/balance?ccy=BTC", "", "okx-key:okx-secret:okx-pass", 1607418537715));
  ASSERT_TRUE(okx) << okx.error();
  EXPECT_EQ(header(*okx, "OK-ACCESS-SIGN"),
            hmac_text("sha256", "okx-secret", "2020-12-08T09:08:57.715ZGET/api/v5/account/balance?ccy=BTC", true));
  EXPECT_EQ(header(*okx, "OK-ACCESS-TIMESTAMP"), "2020-12-08T09:08:57.715Z");
  EXPECT_EQ(header(*okx, "OK-ACCESS-PASSPHRASE"), "okx-pass");
  // Bybit's documented example: timestamp, key, receive window, query.
  const auto bybit =
      sign_exchange_request(builtin("bybit"), input("GET", "/v5/order/realtime?category=option&symbol=BTC-29JUL22-25000-C",
                                                    "", "XXXXXXXXXX:bybit-secret", 1658384314791));
  ASSERT_TRUE(bybit) << bybit.error();
  EXPECT_EQ(header(*bybit, "X-BAPI-SIGN"),
            hmac_text("sha256", "bybit-secret",
                      "1658384314791XXXXXXXXXX5000category=option&symbol=BTC-29JUL22-25000-C", false));
  EXPECT_EQ(header(*bybit, "X-BAPI-RECV-WINDOW"), "5000");
}

// ---- Computed values -----------------------------------------------------------

TEST(ExchangeSignTest, ComputedValuesOfTheHmacProfiles) {
  SignInput okx = input("POST", "/api/v5/trade/order", R"({"instId":"BTC-USDT","side":"buy"})",
                        "okx-key:okx-secret:okx-pass", 1607418537715);
  okx.demo = true;
  const auto okx_signed = sign_exchange_request(builtin("okx"), okx);
  ASSERT_TRUE(okx_signed) << okx_signed.error();
  EXPECT_EQ(okx_signed->headers, (std::vector<std::pair<std::string, std::string>>{
                                     {"OK-ACCESS-KEY", "okx-key"},
                                     {"OK-ACCESS-SIGN", "Ng8Q5k6MZtWMPuZjMmVJJ3GcHyZ1JNVMe0DfZaTQkng="},
                                     {"OK-ACCESS-TIMESTAMP", "2020-12-08T09:08:57.715Z"},
                                     {"OK-ACCESS-PASSPHRASE", "okx-pass"},
                                     {"x-simulated-trading", "1"}}));
  okx.demo = false;
  EXPECT_EQ(sign_exchange_request(builtin("okx"), okx)->headers.size(), 4u);

  const auto bybit = sign_exchange_request(
      builtin("bybit"),
      input("POST", "/v5/order/create", R"({"category":"spot","symbol":"BTCUSDT"})", "XXXXXXXXXX:bybit-secret",
            1658384314791));
  ASSERT_TRUE(bybit) << bybit.error();
  EXPECT_EQ(header(*bybit, "X-BAPI-SIGN"), "592c08337d406878b22fc176c3a012d7af37d21950bc3eacaac6079ca5a14122");
  EXPECT_EQ(header(*bybit, "X-BAPI-TIMESTAMP"), "1658384314791");

  const auto bitfinex =
      sign_exchange_request(builtin("bitfinex"), input("POST", "/v2/auth/r/wallets", "{}", "bfx-key:bfx-secret"));
  ASSERT_TRUE(bitfinex) << bitfinex.error();
  EXPECT_EQ(bitfinex->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"bfx-nonce", "1700000000000"},
                {"bfx-apikey", "bfx-key"},
                {"bfx-signature",
                 "4019df7f410e674529a94836d86a976c353ba390c3dbdaea5b59e7ce30ebcc0886f507e167460250d3847830a4676661"}}));

  const auto kucoin =
      sign_exchange_request(builtin("kucoin"), input("GET", "/api/v1/accounts?currency=BTC", "", "kc-key:kc-secret:kc-pass"));
  ASSERT_TRUE(kucoin) << kucoin.error();
  EXPECT_EQ(header(*kucoin, "KC-API-SIGN"), "S4U/wYp+E6ZWaS3D1m/VAQYx1bxBDMwSMjSsPwSEi/0=");
  EXPECT_EQ(header(*kucoin, "KC-API-PASSPHRASE"), "f9Ft/4TxlSc3VzwCoVWeOIe3NarHq35v1eTRN3FrQj4=");
  EXPECT_EQ(header(*kucoin, "KC-API-KEY-VERSION"), "2");
}

TEST(ExchangeSignTest, CryptoComSignsTheBody) {
  const std::string body =
      R"({"id": 11, "nonce": 5, "extra": true, "method": "x", )"
      R"("params": {"type": "LIMIT", "side": "BUY", "quantity": 1, "price": "50000", "instrument_name": "BTC_USD"}})";
  const auto got = sign_exchange_request(builtin("cryptocom"),
                                         input("POST", "/exchange/v1/Private/Create-Order//?q=1", body, "cdc-key:cdc-secret"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->body,
            R"({"api_key":"cdc-key","id":11,"method":"private/create-order","nonce":1700000000000,)"
            R"("params":{"instrument_name":"BTC_USD","price":"50000","quantity":1,"side":"BUY","type":"LIMIT"},)"
            R"("sig":"de0149fa59d3ae76ea4cc8b22931b67ce5cf391106b443e782f35ab75303c32a"})");
  EXPECT_EQ(got->path_and_query, "/exchange/v1/Private/Create-Order//");
  EXPECT_TRUE(got->headers.empty());
  EXPECT_FALSE(got->no_content_type);
  // Without a usable id the time stands in; without params they are {}.
  for (const char* agent_body : {R"({"id": -1})", R"({"id": "7"})", ""}) {
    const auto fallback = sign_exchange_request(builtin("cryptocom"),
                                                input("POST", "/exchange/v1/private/get-x", agent_body, "k:s"));
    ASSERT_TRUE(fallback) << fallback.error();
    const auto parsed = parse_json(fallback->body);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(json_compact(*parsed->find("id")), "1700000000000") << agent_body;
    EXPECT_EQ(json_compact(*parsed->find("params")), "{}");
    EXPECT_EQ(parsed->find("sig")->as_string(),
              hmac_text("sha256", "s", "private/get-x1700000000000k1700000000000", false));
  }
}

TEST(ExchangeSignTest, GeminiPayload) {
  const auto got = sign_exchange_request(
      builtin("gemini"), input("POST", "/v1/order/new?x=1", R"({"nonce": 1, "symbol": "btcusd", "nonce": 2})",
                               "gem-key:gem-secret"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->path_and_query, "/v1/order/new");
  EXPECT_EQ(got->body, "");
  EXPECT_TRUE(got->no_content_type);
  const std::string b64 =
      "eyJub25jZSI6MTcwMDAwMDAwMDAwMCwicmVxdWVzdCI6Ii92MS9vcmRlci9uZXciLCJzeW1ib2wiOiJidGN1c2QifQ==";
  EXPECT_EQ(got->headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"Content-Type", "text/plain"},
                {"X-GEMINI-APIKEY", "gem-key"},
                {"X-GEMINI-PAYLOAD", b64},
                {"X-GEMINI-SIGNATURE",
                 "9fc9f34ccc71c9b28df9990e637f9e1b6715adfcc755a2e80183b2a956478698673415e044c75e15cb6f4f01875e1216"},
                {"Cache-Control", "no-cache"}}));
}

// ---- ES256 ---------------------------------------------------------------------

P256Scalar rfc_key() {
  P256Scalar key{};
  const auto bytes = hex_decode(kPrivateHex);
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

TEST(Es256Test, Rfc6979SampleAndTest) {
  struct Case {
    std::string_view message, k, r, s;
  };
  const Case cases[] = {
      {"sample", "a6e3c57dd01abe90086538398355dd4c3b17aa873382b0f24d6129493d8aad60",
       "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716",
       "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8"},
      {"test", "d16b6ae827f17175e040871a1c7ec3500192c4c92677336ec2537acaee0008e0",
       "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367",
       "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083"},
  };
  for (const Case& c : cases) {
    const auto digest = sha256(as_bytes(c.message));
    EXPECT_EQ(hex_lower(rfc6979_nonce(rfc_key(), digest)), c.k) << c.message;
    const auto signature = es256_sign(rfc_key(), as_bytes(c.message));
    ASSERT_TRUE(signature) << signature.error();
    EXPECT_EQ(hex_lower(std::span(signature->data(), 32)), c.r) << c.message;
    EXPECT_EQ(hex_lower(std::span(signature->data() + 32, 32)), c.s) << c.message;
  }
}

// OpenSSL's own verification of r and s under the public key.
bool openssl_verifies(std::string_view message, std::span<const std::uint8_t> r_and_s) {
  BIO* bio = BIO_new_mem_buf(kPublicPem.data(), static_cast<int>(kPublicPem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(r_and_s.data(), 32, nullptr), BN_bin2bn(r_and_s.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = key != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  return ok;
}

TEST(Es256Test, CoinbaseTokenIsExactAndVerifies) {
  const std::string key_name = "organizations/o/apiKeys/k";
  SignInput in = input("get", "/api/v3/brokerage/accounts?limit=5", "", key_name + ":" + std::string(kSec1Pem));
  in.host = "api.coinbase.com";
  const auto got = sign_exchange_request(builtin("coinbase"), in);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->headers.size(), 1u);
  const std::string token =
      "eyJhbGciOiJFUzI1NiIsImtpZCI6Im9yZ2FuaXphdGlvbnMvby9hcGlLZXlzL2siLCJub25jZSI6IjAwMDEwMjAzMDQwNTA2MDcwODA5MGEwYj"
      "BjMGQwZTBmIiwidHlwIjoiSldUIn0.eyJleHAiOjE3MDAwMDAxMjAsImlzcyI6ImNkcCIsIm5iZiI6MTcwMDAwMDAwMCwic3ViIjoib3JnYW5p"
      "emF0aW9ucy9vL2FwaUtleXMvayIsInVyaSI6IkdFVCBhcGkuY29pbmJhc2UuY29tL2FwaS92My9icm9rZXJhZ2UvYWNjb3VudHMifQ.U964jqF3"
      "f1GqY2Qmb-49B1FTyZi9btYs7Gspn7AH-F6L0MJQFH42TWxW0mthgb12_7qxASeOg8PogTFjk5ViTw";
  EXPECT_EQ(got->headers[0], (std::pair<std::string, std::string>{"Authorization", "Bearer " + token}));
  EXPECT_EQ(got->path_and_query, "/api/v3/brokerage/accounts?limit=5");
  const std::size_t last_dot = token.rfind('.');
  const auto signature = base64_decode_any(token.substr(last_dot + 1));
  ASSERT_TRUE(signature);
  ASSERT_EQ(signature->size(), 64u);
  EXPECT_TRUE(openssl_verifies(token.substr(0, last_dot), *signature));
  EXPECT_FALSE(openssl_verifies(token.substr(0, last_dot) + "x", *signature));
}

TEST(Es256Test, PemForms) {
  // SEC 1 and PKCS #8 of one key, and PEM lines stored with "\n" as two
  // characters, all give the same scalar and so the same token.
  std::string escaped;
  for (char c : kPkcs8Pem) {
    if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  std::vector<std::string> tokens;
  EXPECT_EQ(hex_lower(*p256_scalar_from_pem(kSec1Pem)), kPrivateHex);
  EXPECT_EQ(hex_lower(*p256_scalar_from_pem(kPkcs8Pem)), kPrivateHex);
  for (const std::string& pem : {std::string(kSec1Pem), std::string(kPkcs8Pem), escaped}) {
    const auto got = sign_exchange_request(builtin("coinbase"), input("POST", "/x", "{}", "name:" + pem));
    ASSERT_TRUE(got) << got.error();
    tokens.push_back(got->headers.at(0).second);
  }
  EXPECT_EQ(tokens[0], tokens[1]);
  EXPECT_EQ(tokens[0], tokens[2]);

  // Keys that do not do.
  const std::string zero = "-----BEGIN EC PRIVATE KEY-----\n" +
                           base64_encode(Bytes{0x30, 0x25, 0x02, 0x01, 0x01, 0x04, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0,
                                               0,    0,    0,    0,    0,    0,    0}) +
                           "\n-----END EC PRIVATE KEY-----\n";
  Bytes order_bytes = {0x02, 0x01, 0x01, 0x04, 0x20};
  const Bytes group_order = *hex_decode("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  order_bytes.insert(order_bytes.end(), group_order.begin(), group_order.end());
  const std::string order = "-----BEGIN EC PRIVATE KEY-----\n" + base64_encode(order_bytes) + "\n-----END X-----\n";
  const std::pair<std::string, std::string> bad[] = {
      {"-----BEGIN EC PRIVATE KEY-----\nnot base64!\n-----END EC PRIVATE KEY-----", "the private key is not an EC key in PEM form"},
      {"-----BEGIN X-----\nAAAA\n-----END X-----", "the private key is not an EC key in PEM form"},
      {"", "the private key is not an EC key in PEM form"},
      {zero, "not a P-256 key"},
      {order, "not a P-256 key"},
  };
  for (const auto& [pem, error] : bad) {
    const auto got = sign_exchange_request(builtin("coinbase"), input("GET", "/x", "", "name:" + pem));
    ASSERT_FALSE(got) << pem;
    EXPECT_EQ(got.error(), error) << pem;
  }
}

// ---- Family edge cases and errors ------------------------------------------------

TEST(ExchangeSignTest, HmacEdgeCases) {
  Hmac_ base;
  base.hash = "sha256";
  base.encoding = "hex";

  // The payload is the query for "GET" and "DELETE" only; "get" gives the
  // body, while {method} is always upper case.
  Hmac_ payload = base;
  payload.message = "{method}|{payload}";
  const std::pair<std::string, std::string> payloads[] = {
      {"GET", "GET|a=1"}, {"DELETE", "DELETE|a=1"}, {"get", "GET|{\"b\":2}"}, {"POST", "POST|{\"b\":2}"}};
  for (const auto& [method, message] : payloads) {
    const auto got = sign_exchange_request(hmac_profile(payload), input(method, "/p?a=1", "{\"b\":2}", "k:s"));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->path_and_query, "/p?a=1");
    Hmac_ with_header = payload;
    with_header.headers = {{"X-Sig", "{sig}"}};
    EXPECT_EQ(header(*sign_exchange_request(hmac_profile(with_header), input(method, "/p?a=1", "{\"b\":2}", "k:s")),
                     "X-Sig"),
              hmac_text("sha256", "s", message, false))
        << method;
  }

  // {ts} twice is one time; the timestamp and nonce forms.
  struct Form {
    std::string ts, nonce;
    std::uint64_t now;
    std::string expected;
  };
  const Form forms[] = {
      {"iso_ms", "", 0, "1970-01-01T00:00:00.000Z/1970-01-01T00:00:00.000Z/"},
      {"iso_ms", "ms", 951782400123, "2000-02-29T00:00:00.123Z/2000-02-29T00:00:00.123Z/951782400123"},
      {"s", "", 1999, "1/1/"},
      {"", "", 1999, "1999/1999/"},
      {"ms", "uuid", 5, "5/5/00010203-0405-4607-8809-0a0b0c0d0e0f"},
  };
  for (const Form& form : forms) {
    Hmac_ timed = base;
    timed.ts = form.ts;
    timed.nonce = form.nonce;
    timed.message = "{ts}/{ts}/{nonce}";
    timed.headers = {{"X", "{ts}/{ts}/{nonce}"}};
    const auto got = sign_exchange_request(hmac_profile(timed), input("GET", "/", "", "k:s", form.now));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(header(*got, "X"), form.expected);
  }

  // query_param with drop_params: an agent's signature is replaced, and a
  // query-less GET gets "?signature=".
  Hmac_ in_query = base;
  in_query.message = "{query}{body}";
  in_query.query_param = "signature";
  in_query.drop_params = {"signature"};
  const auto dropped =
      sign_exchange_request(hmac_profile(in_query), input("GET", "/o?signature=abc&x=1&&", "", "k:s"));
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->path_and_query, "/o?x=1&signature=" + hmac_text("sha256", "s", "x=1", false));
  const auto bare = sign_exchange_request(hmac_profile(in_query), input("GET", "/o", "", "k:s"));
  EXPECT_EQ(bare->path_and_query, "/o?signature=" + hmac_text("sha256", "s", "", false));
  // A form body loses the dropped and empty pieces.
  SignInput form = input("POST", "/o", "a=1&signature=x&&b=2", "k:s");
  form.content_type = "application/x-www-form-urlencoded; charset=utf-8";
  EXPECT_EQ(sign_exchange_request(hmac_profile(in_query), form)->body, "a=1&b=2");
  // Without drop_params a form body is sent as it came.
  Hmac_ keep = base;
  keep.message = "{body}";
  EXPECT_EQ(sign_exchange_request(hmac_profile(keep), form)->body, "a=1&signature=x&&b=2");

  // omit_content_type_when_empty.
  Hmac_ omit = base;
  omit.message = "{content_type}";
  omit.omit_content_type_when_empty = true;
  omit.headers = {{"CT", "[{content_type}]"}};
  const auto empty = sign_exchange_request(hmac_profile(omit), input("POST", "/", "", "k:s"));
  EXPECT_TRUE(empty->no_content_type);
  EXPECT_EQ(header(*empty, "CT"), "[]");
  const auto full = sign_exchange_request(hmac_profile(omit), input("POST", "/", "x", "k:s"));
  EXPECT_FALSE(full->no_content_type);
  EXPECT_EQ(header(*full, "CT"), "[application/json]");

  // A secret holding ":"; a passphrase left empty after a trailing ":".
  Hmac_ creds = base;
  creds.message = "m";
  creds.headers = {{"K", "{key}|{passphrase}|{pass_hmac_b64}|{sig}"}};
  EXPECT_EQ(header(*sign_exchange_request(hmac_profile(creds), input("GET", "/", "", "k:s:t")), "K"),
            "k|||" + hmac_text("sha256", "s:t", "m", false));
  EXPECT_EQ(header(*sign_exchange_request(hmac_profile(creds, "key:secret:passphrase"), input("GET", "/", "", "k:s:")),
                   "K"),
            "k|||" + hmac_text("sha256", "s", "m", false));
  EXPECT_EQ(header(*sign_exchange_request(hmac_profile(creds, "key:secret:passphrase"),
                                          input("GET", "/", "", "k:s:p:q")),
                   "K"),
            "k|p:q|" + hmac_text("sha256", "s", "p:q", true) + "|" + hmac_text("sha256", "s", "m", false));

  // A base64 secret is trimmed and decoded.
  Hmac_ b64 = base;
  b64.secret_encoding = "base64";
  b64.encoding = "base64";
  b64.message = "m";
  b64.headers = {{"S", "{sig}"}};
  EXPECT_EQ(header(*sign_exchange_request(hmac_profile(b64), input("GET", "/", "", "k: c2VjcmV0 ")), "S"),
            hmac_text("sha256", "secret", "m", true));

  // The body's digests and the host.
  Hmac_ digests = base;
  digests.message = "m";
  digests.headers = {{"D", "{body_sha256_hex}|{host}|{recv}"}};
  digests.recv_window = "7";
  EXPECT_EQ(header(*sign_exchange_request(hmac_profile(digests), input("POST", "/", "abc", "k:s")), "D"),
            sha256_hex(std::string_view("abc")) + "|api.example.com|7");
}

TEST(ExchangeSignTest, KrakenNonceAndOtherFamilies) {
  const std::string secret = base64_encode(as_bytes("kraken-secret"));
  const auto mac_for = [&](std::string_view nonce, std::string_view body) {
    std::string message = "/0/private/Balance";
    const auto inner = sha256(as_bytes(std::string(nonce) + std::string(body)));
    message.append(reinterpret_cast<const char*>(inner.data()), inner.size());
    return base64_encode(*hmac_bytes("sha512", as_bytes("kraken-secret"), as_bytes(message)));
  };
  for (const auto& [body, nonce] : std::vector<std::pair<std::string, std::string>>{
           {"pair=XBTUSD&nonce=42", "42"}, {"pair=XBTUSD", ""}, {"xnonce=1&nonce=7&nonce=8", "7"}}) {
    const auto got = sign_exchange_request(builtin("kraken"), input("POST", "/0/private/Balance?q", body, "k:" + secret));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(header(*got, "API-Sign"), mac_for(nonce, body)) << body;
    EXPECT_EQ(got->path_and_query, "/0/private/Balance?q");
  }
}

TEST(ExchangeSignTest, HelpersAndEveryErrorText) {
  // param_string.
  const auto params = parse_json(R"({"b": [1, {"y": 2, "x": "s"}], "a": null, "c": true, "d": 1.5})");
  EXPECT_EQ(param_string(*params), "anullb1xsy2ctrued1.5");
  // remove_params.
  EXPECT_EQ(remove_params("a=1&&b&sig=2&c=3=4&sig", {"sig", "b"}), "a=1&c=3=4");
  EXPECT_EQ(remove_params("", {}), "");
  // parse_json_object_body.
  EXPECT_EQ(json_compact(*parse_json_object_body(" \t\r\n")), "{}");
  for (std::string_view body : {"[]", "1", "{", " \f", "{} x"}) {
    EXPECT_EQ(parse_json_object_body(body).error(), "the body must be a JSON object") << body;
  }
  // fill_template in one pass: an inserted value is never read again.
  const PlaceholderTable table = {{"key", "{ts}"}, {"ts", "T"}};
  EXPECT_EQ(fill_template("{key}{ts}{sig}{none}{{ts}}{", table, "S"), "{ts}TS{none}{T}{");
  EXPECT_EQ(fill_template("{sig}", table, std::nullopt), "{sig}");

  Profile unknown_family = builtin("kraken");
  unknown_family.sign.family = "rot13";
  Profile no_settings = hmac_profile(Hmac_{});
  no_settings.sign.hmac.reset();
  Hmac_ bad_hash;
  bad_hash.hash = "md5";
  Hmac_ bad_secret;
  bad_secret.hash = "sha256";
  bad_secret.secret_encoding = "base64";
  Profile bad_format = builtin("kraken");
  bad_format.key_format = "token";
  struct ErrorCase {
    Profile profile;
    SignInput in;
    std::string error;
  };
  const ErrorCase errors[] = {
      {builtin("kraken"), input("POST", "/", "", "no-colon"), "the key must be key:secret"},
      {builtin("okx"), input("POST", "/", "", "k:s"), "the key must be key:secret:passphrase"},
      {builtin("coinbase"), input("POST", "/", "", "no-colon"), "the key must be keyname:pem"},
      {bad_format, input("POST", "/", "", "k:s"), "unknown key format token"},
      {unknown_family, input("POST", "/", "", "k:s"), "unknown signing family rot13"},
      {no_settings, input("POST", "/", "", "k:s"), "profile has no hmac settings"},
      {hmac_profile(bad_hash), input("POST", "/", "", "k:s"), "unknown hash md5"},
      {hmac_profile(bad_secret), input("POST", "/", "", "k:c2VjcmV0="), "secret is not base64"},
      {hmac_profile(bad_secret), input("POST", "/", "", "k:c2VjcmV0!"), "secret is not base64"},
      {builtin("kraken"), input("POST", "/", "", "k:not base64"), "kraken secret is not base64"},
      {builtin("gemini"), input("POST", "/", "[1]", "k:s"), "the body must be a JSON object"},
      {builtin("cryptocom"), input("POST", "/exchange/v1/x", "nope", "k:s"), "the body must be a JSON object"},
      {builtin("cryptocom"), input("POST", "/Exchange/v1/x", "{}", "k:s"), "not a Crypto.com Exchange v1 route"},
      {builtin("cryptocom"), input("POST", "/exchange/v2/x", "{}", "k:s"), "not a Crypto.com Exchange v1 route"},
  };
  for (const ErrorCase& c : errors) {
    const auto got = sign_exchange_request(c.profile, c.in);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error(), c.error);
  }
}

}  // namespace
}  // namespace korva
