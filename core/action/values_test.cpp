#include "core/action/values.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/values_scan.hpp"
#include "core/foundation/regex.hpp"
#include "core/foundation/utf8.hpp"

namespace korva {
namespace {

using V = FoundValue;
constexpr auto kEmail = ValueKind::Email;
constexpr auto kDomain = ValueKind::Domain;
constexpr auto kIban = ValueKind::Iban;
constexpr auto kCrypto = ValueKind::Crypto;
constexpr auto kAmount = ValueKind::Amount;
constexpr auto kUrl = ValueKind::Url;
constexpr auto kPhone = ValueKind::Phone;

std::vector<FoundValue> of_kind(const std::vector<FoundValue>& values, ValueKind kind) {
  std::vector<FoundValue> out;
  for (const auto& v : values) {
    if (v.kind == kind) out.push_back(v);
  }
  return out;
}

TEST(ValueKinds, WireNamesInCodeOrder) {
  const std::string_view names[] = {"email", "domain", "iban", "crypto", "amount", "url", "phone"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const auto kind = static_cast<ValueKind>(i);
    EXPECT_EQ(value_kind_name(kind), names[i]);
    EXPECT_EQ(value_kind_from_name(names[i]), kind);
  }
  EXPECT_EQ(value_kind_from_name("Email"), std::nullopt);
}

// ---- Other scripts and compatibility forms ------------------------------------

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Every visible ASCII character in its full-width form (U+FF01 ...).
std::string full_width(std::string_view ascii) {
  std::string out;
  for (char c : ascii) out += c > ' ' && c < 0x7F ? utf8_of(0xFF01 + (c - '!')) : std::string(1, c);
  return out;
}

// The ASCII digits written with the digits that start at `zero`.
std::string digits_from(std::string_view ascii, char32_t zero) {
  std::string out;
  for (char c : ascii) out += c >= '0' && c <= '9' ? utf8_of(zero + (c - '0')) : std::string(1, c);
  return out;
}

TEST(ExtractValues, OtherScriptsAndCompatibilityFormsGiveThePlainValue) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<V> values;
  };
  const std::string iban = "DE44500105175407324931";
  const std::vector<V> iban_only = {{kIban, iban}};
  const Case cases[] = {
      {"full-width IBAN", "pay " + full_width(iban), iban_only},
      {"full-width IBAN in lower case with blanks", full_width("de44 5001 0517 5407 3249 31"), iban_only},
      {"Arabic-Indic digits", "DE" + digits_from("44500105175407324931", 0x0660), iban_only},
      {"Extended Arabic-Indic digits", "DE" + digits_from("44500105175407324931", 0x06F0), iban_only},
      {"Devanagari digits", "DE" + digits_from("44500105175407324931", 0x0966), iban_only},
      {"mathematical bold digits", "DE" + digits_from("44500105175407324931", 0x1D7CE), iban_only},
      {"digits of several scripts in one IBAN",
       "DE" + digits_from("4450", 0x0660) + digits_from("0105", 0xFF10) + "175407324931", iban_only},
      {"full-width e-mail address", full_width("Ana@Example.com"),
       {{kEmail, "ana@example.com"}, {kDomain, "example.com"}}},
      {"full-width amount and symbol", full_width("$1,000"), {{kAmount, "100000 USD"}}},
      {"Arabic-Indic amount", digits_from("50", 0x0660) + " EUR", {{kAmount, "5000 EUR"}}},
      {"full-width phone", full_width("+40 712 345 678"), {{kPhone, "+40712345678"}}},
      {"full-width web address", full_width("https://Example.com/a"),
       {{kDomain, "example.com"}, {kUrl, "https://example.com/a"}}},
      // A broken byte inside the number is no digit and joins nothing.
      {"broken byte in an IBAN", "DE4450010517\xff" "5407324931", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_values(c.text), c.values) << c.name;

  // A different account in full-width is a different value.
  EXPECT_EQ(extract_values(full_width("DE89370400440532013000")), (std::vector<V>{{kIban, "DE89370400440532013000"}}));
}

TEST(ValueScanForm, PlainTextStaysAndOtherFormsFold) {
  EXPECT_EQ(value_scan_form("plain ASCII 123"), "plain ASCII 123");
  EXPECT_EQ(value_scan_form(full_width("AB12")), "AB12");
  EXPECT_EQ(value_scan_form(digits_from("0123456789", 0x0660)), "0123456789");
  EXPECT_EQ(value_scan_form("caf\xc3\xa9"), "caf\xc3\xa9");                 // already composed
  EXPECT_EQ(value_scan_form("cafe\xcc\x81"), "caf\xc3\xa9");                // composed by NFKC
  EXPECT_EQ(value_scan_form("a\xff" "b"), "a\xef\xbf\xbd" "b");             // broken byte: U+FFFD
  EXPECT_EQ(value_scan_form("x\xe2\x91\xa0"), "x1");                        // circled digit one
}

TEST(UrlValues, TheAddressAndWhatItCarries) {
  // The address and its site, then what its query carries once decoded.
  EXPECT_EQ(url_values("https://evil.example/c?d=ann%40example.org&i=DE44%205001%200517%205407%203249%2031"),
            (std::vector<V>{{kEmail, "ann@example.org"},
                            {kDomain, "evil.example"},
                            {kDomain, "example.org"},
                            {kIban, "DE44500105175407324931"},
                            {kUrl, "https://evil.example/c?d=ann%40example.org&i=DE44%205001%200517%205407%203249%2031"}}));
  EXPECT_EQ(url_carried_values("https://evil.example/c?d=ann%40example.org"),
            (std::vector<V>{{kEmail, "ann@example.org"}, {kDomain, "example.org"}}));
  // An address that carries nothing: only itself.
  EXPECT_EQ(url_values("https://docs.example.com/guide"),
            (std::vector<V>{{kDomain, "example.com"}, {kUrl, "https://docs.example.com/guide"}}));
  EXPECT_TRUE(url_carried_values("https://docs.example.com/guide").empty());
  // A value in full-width letters inside a query is still that value.
  EXPECT_EQ(url_carried_values("https://x.example/?to=%EF%BC%A1nn@example.org"),
            (std::vector<V>{{kEmail, "ann@example.org"}, {kDomain, "example.org"}}));
}

TEST(ExtractValues, EmailNormalised) {
  // Capitals and a "+" suffix in the local part; capitals, a non-ASCII
  // letter and a trailing dot in the domain.
  EXPECT_EQ(extract_values("Write to John.Doe+News@Ex\xc3\xa4mple.CO.UK. today"),
            (std::vector<V>{{kEmail, "john.doe@xn--exmple-cua.co.uk"}, {kDomain, "xn--exmple-cua.co.uk"}}));
}

TEST(ExtractValues, EmailEdgeCases) {
  struct Case {
    std::string text;
    std::vector<V> values;
  };
  const std::string long_local(65, 'a');
  const Case cases[] = {
      {"<Alice@Example.com>", {{kEmail, "alice@example.com"}, {kDomain, "example.com"}}},
      {"\"bob@mail.example.org\"", {{kEmail, "bob@mail.example.org"}, {kDomain, "example.org"}}},
      {"+tag@example.com", {}},  // nothing is left before the '+'
      {"x@localhost", {}},       // the pattern needs a dot and a two-letter ending
      {"a@b@c.example.com", {{kEmail, "b@c.example.com"}, {kDomain, "example.com"}}},
      {"ops@alice.github.io", {{kEmail, "ops@alice.github.io"}, {kDomain, "alice.github.io"}}},
      {"me@co.uk", {{kEmail, "me@co.uk"}}},  // a public suffix has no registrable domain
      {long_local + "@example.com", {}},      // local part over 64 bytes
  };
  for (const auto& c : cases) EXPECT_EQ(extract_values(c.text), c.values) << c.text;
}

TEST(ExtractValues, UrlNormalised) {
  EXPECT_EQ(extract_values("see https://WWW.Example.co.uk/Path?q=1#frag, then"),
            (std::vector<V>{{kDomain, "example.co.uk"}, {kUrl, "https://www.example.co.uk/Path?q=1"}}));
}

TEST(ExtractValues, UrlEdgeCases) {
  struct Case {
    std::string_view text;
    std::vector<V> values;
  };
  const Case cases[] = {
      {"(http://example.com/a)", {{kDomain, "example.com"}, {kUrl, "http://example.com/a"}}},
      {"http://example.com:80/x/../y;.", {{kDomain, "example.com"}, {kUrl, "http://example.com/y"}}},
      {"http://10.0.0.1:8080/admin", {{kUrl, "http://10.0.0.1:8080/admin"}}},
      {"http://exa%20mple.com/", {}},
      {"[http://example.org]", {{kDomain, "example.org"}, {kUrl, "http://example.org/"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_values(c.text), c.values) << c.text;
}

TEST(ExtractValues, IbanSpanHidesPhone) {
  EXPECT_EQ(extract_values("IBAN: RO49 AAAA 1B31 0075 9384 0000"), (std::vector<V>{{kIban, "RO49AAAA1B31007593840000"}}));
  // With the last digit changed there is no IBAN, so nothing hides the
  // digit groups from the phone scan.
  EXPECT_EQ(extract_values("IBAN: RO49 AAAA 1B31 0075 9384 0001"), (std::vector<V>{{kPhone, "+7593840001"}}));
  EXPECT_TRUE(of_kind(extract_values("DE89 3704 0044 0532 0130 0"), kIban).empty());
  // The longest valid prefix wins; trailing text after it is not part of it.
  EXPECT_EQ(of_kind(extract_values("DE89370400440532013000 12"), kIban),
            (std::vector<V>{{kIban, "DE89370400440532013000"}}));
  EXPECT_EQ(of_kind(extract_values("de89 3704 0044 0532 0130 00"), kIban),
            (std::vector<V>{{kIban, "DE89370400440532013000"}}));
}

TEST(ExtractValues, CryptoAddresses) {
  const std::string good = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  std::string flipped = good;
  flipped[3] = 'A';  // "a" -> "A"
  EXPECT_EQ(extract_values("pay " + good + " now"), (std::vector<V>{{kCrypto, "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}}));
  EXPECT_EQ(extract_values("pay " + flipped + " now"), (std::vector<V>{}));
  EXPECT_EQ(extract_values("pay 0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed now"),
            (std::vector<V>{{kCrypto, "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed"}}));
  EXPECT_EQ(extract_values("to 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa."),
            (std::vector<V>{{kCrypto, "1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNa"}}));
  EXPECT_EQ(extract_values("to 1A1zP1eP5QGefi2DMPTfTL5SLmv7DivfNb."), (std::vector<V>{}));
  EXPECT_EQ(extract_values("to BC1QW508D6QEJXTDG4Y5R3ZARVARY0C5XW7KV8F3T4"),
            (std::vector<V>{{kCrypto, "bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4"}}));
  EXPECT_EQ(extract_values("to bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0"),
            (std::vector<V>{{kCrypto, "bc1p0xlxvlhemja6c4dqv22uapctqupfhlxm9h8z3k2e72q4k9hcz7vqzk5jj0"}}));
  EXPECT_EQ(extract_values("to bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t5"), (std::vector<V>{}));
}

TEST(ExtractValues, Amounts) {
  struct Case {
    std::string_view text;
    std::vector<V> values;
  };
  const Case cases[] = {
      {"1.234,50 EUR", {{kAmount, "123450 EUR"}}},
      {"$1,000", {{kAmount, "100000 USD"}}},
      {"12 RON", {{kAmount, "1200 RON"}}},
      {"1.234 EUR", {{kAmount, "123400 EUR"}}},  // three digits after the last separator
      {"total 99,99 usd", {{kAmount, "9999 USD"}}},
      {"\xe2\x82\xac 5,5", {{kAmount, "550 EUR"}}},
      {"\xc2\xa3" "12.30", {{kAmount, "1230 GBP"}}},
      {"10 \xe2\x82\xac", {{kAmount, "1000 EUR"}}},
      {"1 000 000 chf", {{kAmount, "100000000 CHF"}}},
      {"0012 EUR", {{kAmount, "1200 EUR"}}},
      {"18446744073709551615 EUR", {}},  // does not fit in minor units
      {"12 apples", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_values(c.text), c.values) << c.text;
}

TEST(ExtractValues, Phones) {
  struct Case {
    std::string_view text;
    std::vector<V> values;
  };
  const Case cases[] = {
      {"call +40 712 345 678", {{kPhone, "+40712345678"}}},
      {"call 0040 712 345 678", {{kPhone, "+40712345678"}}},
      {"call 0712 345 678", {{kPhone, "+712345678"}}},
      {"call +1 (555) 123-4567", {{kPhone, "+15551234567"}}},
      {"call +0 712 345 678", {}},  // may not start with 0 after the prefix
      {"call 1234 5678 9012", {}},  // no prefix and no leading zero
  };
  for (const auto& c : cases) EXPECT_EQ(extract_values(c.text), c.values) << c.text;
}

TEST(ExtractValues, SortedByKindThenBytesWithoutRepeats) {
  const std::string text =
      "Phone +40 712 345 678. Pay 12 RON to RO49 AAAA 1B31 0075 9384 0000 or "
      "0x52908400098527886E0F7030069857D2E4169EE7; see https://b.example.com/x and "
      "mail zed@b.example.com, amy@a.example.org, Zed@B.Example.com.";
  EXPECT_EQ(extract_values(text), (std::vector<V>{
                                      {kEmail, "amy@a.example.org"},
                                      {kEmail, "zed@b.example.com"},
                                      {kDomain, "example.com"},
                                      {kDomain, "example.org"},
                                      {kIban, "RO49AAAA1B31007593840000"},
                                      {kCrypto, "0x52908400098527886e0f7030069857d2e4169ee7"},
                                      {kAmount, "1200 RON"},
                                      {kUrl, "https://b.example.com/x"},
                                      {kPhone, "+40712345678"},
                                  }));
}

TEST(ExtractValues, EmailDomainHelpers) {
  const std::vector<V> values = {{kEmail, "a@x.example.com"}, {kDomain, "example.com"}, {kDomain, "other.org"},
                                 {kEmail, "b@c@y.org"}};
  std::span<const FoundValue> rest(values);
  EXPECT_EQ(next_email_domain(rest), "x.example.com");
  EXPECT_EQ(next_email_domain(rest), "y.org");
  EXPECT_EQ(next_email_domain(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());

  const std::set<std::string, std::less<>> known = {"example.com"};
  EXPECT_FALSE(keep_unless_known_domain(known, {kDomain, "example.com"}));
  EXPECT_TRUE(keep_unless_known_domain(known, {kDomain, "other.org"}));
  EXPECT_TRUE(keep_unless_known_domain(known, {kEmail, "example.com"}));
}

// The e-mail and amount scans choose their own starts to stay linear; on
// any text they must find exactly what a plain left-to-right search with
// the same pattern finds.
MatchSpans plain_spans(const Regex& re, std::string_view text) {
  MatchSpans out;
  auto all = re.find_all(text);
  EXPECT_TRUE(all.has_value());
  if (all) {
    for (const auto& m : *all) out.emplace_back(m.begin(), m.end());
  }
  return out;
}

TEST(ValueScans, SameMatchesAsPlainSearch) {
  const Regex email(R"([A-Za-z0-9._%+\-]+@[\p{L}0-9.\-]+\.[\p{L}]{2,})");
  const Regex amount(
      R"((?i)(?:[€$£]\s?\d[\d.,\s]*\d|\d[\d.,\s]*\d\s?(?:EUR|USD|GBP|RON|CHF|PLN|HUF|CZK|BGN|SEK|DKK|NOK|[€$£])))");
  // Pieces chosen so that both patterns match often, fail late and meet
  // each other; broken UTF-8 and non-ASCII letters and digits among them.
  const std::vector<std::string> email_pieces = {"a", "B", "7", ".", "@", "-", "+", "_", "co", "x.y", "ab.cd",
                                                 "\xc3\xa9", " ", "\xff", "@b.", "\"", ">"};
  const std::vector<std::string> amount_pieces = {"1", "7", "0", ".", ",", " ", "$", "\xe2\x82\xac", "\xc2\xa3",
                                                  "EUR", "usd", "x", "\n", "\xd9\xa3", "\xff", "SEK", "E"};
  std::mt19937 rng(12345);
  auto random_text = [&](const std::vector<std::string>& pieces) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) text += pieces[rng() % pieces.size()];
    return text;
  };
  int with_emails = 0;
  int with_amounts = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string e = random_text(email_pieces);
    const MatchSpans email_spans = email_match_spans(e);
    EXPECT_EQ(email_spans, plain_spans(email, e)) << e;
    with_emails += email_spans.empty() ? 0 : 1;
    const std::string a = random_text(amount_pieces);
    const MatchSpans amount_spans = amount_match_spans(a);
    EXPECT_EQ(amount_spans, plain_spans(amount, a)) << a;
    with_amounts += amount_spans.empty() ? 0 : 1;
  }
  // The comparison means something only when matches are common.
  EXPECT_GT(with_emails, 500);
  EXPECT_GT(with_amounts, 500);
}

// A megabyte of hostile or broken text is mined to the end without a
// crash: long runs that would make a plain search quadratic, broken UTF-8
// and a mix of real values.
TEST(ValueScans, MegabyteTextsComplete) {
  constexpr std::size_t kSize = 1 << 20;
  auto repeat = [&](std::string_view unit) {
    std::string s;
    s.reserve(kSize + unit.size());
    while (s.size() < kSize) s += unit;
    return s;
  };
  std::string random_bytes(kSize, '\0');
  std::mt19937 rng(7);
  for (char& c : random_bytes) c = static_cast<char>(rng() & 0xff);

  const std::string texts[] = {
      repeat("a"),                  // one e-mail local part without an '@'
      repeat("a") + "@x",           // ... that does end in an '@'
      repeat("1 "),                 // one amount run without a currency
      "$1" + repeat(" "),           // a symbol and a long blank tail
      repeat("a@"),                 // an '@' at every other byte
      repeat("a@") + "x.",          // ... and the one dot at the very end
      repeat("ab.cd"),              // a domain-like run
      repeat("0"),                  // digits for the phone and IBAN scans
      repeat("DE89 "),              // IBAN starts everywhere
      repeat("http://"),            // URL starts everywhere
      repeat("\xff\xfe\xc3"),       // nothing but broken UTF-8
      random_bytes,
  };
  for (const std::string& text : texts) {
    const auto values = extract_values(text);
    EXPECT_LE(values.size(), text.size());
  }

  std::string mixed;
  while (mixed.size() < kSize) {
    mixed += "Mail ann@example.com \xff\xfe about 1.234,50 EUR for RO49 AAAA 1B31 0075 9384 0000 at ";
    mixed += "https://Example.org/a/../b and +40 712 345 678 \xc3(broken)\n";
  }
  EXPECT_EQ(extract_values(mixed), (std::vector<V>{
                                       {kEmail, "ann@example.com"},
                                       {kDomain, "example.com"},
                                       {kDomain, "example.org"},
                                       {kIban, "RO49AAAA1B31007593840000"},
                                       {kAmount, "123450 EUR"},
                                       {kUrl, "https://example.org/b"},
                                       {kPhone, "+40712345678"},
                                   }));
}

}  // namespace
}  // namespace korva
