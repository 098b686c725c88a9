// The table of calls whose parameters could be read two ways, and the ones
// that read one way only.

#include "core/broker/call/one_reading.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace korva {
namespace {

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kJson = "application/json";

// One call and the fault expected for it, none when it reads one way only. The text in `what` is
// not part of the call; it only names the row when an expectation fails.
struct Case {
  std::string_view what;
  std::string_view query;
  std::string_view body;
  std::string_view type;
  std::optional<ReadingFault> fault;
};

// Some rows turn on a detail of the reading. "price=3%30000" decodes to 30000, because "%30" is
// the digit 0, and so equals the body's text, while "price=30000%20" ends in a blank and does not.
// The JSON text sent as a form has no '&' and no '=', so it is one single key with an empty value
// and nothing repeats. Where a call has two faults, the query's own comes first:
// "amount=1&amount=2" is a repeated key before the body is compared.
TEST(OneReading, HostileAndPlainCalls) {
  const Case cases[] = {
      {"plain form", "", "amount=500&currency=eur", kForm, std::nullopt},
      {"plain query", "limit=3&starting_after=pi_1", "", "", std::nullopt},
      {"repeated form key", "", "amount=900000&amount=1&currency=eur", kForm, ReadingFault::RepeatedKey},
      {"repeated key, one encoded", "", "amount=1&%61mount=900000", kForm, ReadingFault::RepeatedKey},
      {"repeated key without value", "", "capture&capture=1", kForm, ReadingFault::RepeatedKey},
      {"repeated query key", "amount=900000&amount=1", "", "", ReadingFault::RepeatedKey},
      {"list keys may repeat", "expand[]=customer&expand[]=invoice", "", "", std::nullopt},
      {"list keys in a form", "", "payment_method_types[]=card&payment_method_types[]=sepa_debit", kForm,
       std::nullopt},
      {"';' in a form value", "", "amount=1&currency=eur;amount=900000", kForm, ReadingFault::SplitPiece},
      {"';' in a form key", "", "amount;x=1", kForm, ReadingFault::SplitPiece},
      {"';' in the query", "currency=eur;amount=900000", "", "", ReadingFault::SplitPiece},
      {"encoded ';' is one value", "", "description=a%3Bb", kForm, std::nullopt},
      {"key in query and form body", "amount=1", "amount=900000&currency=eur", kForm, ReadingFault::QueryAndBody},
      {"key in query and JSON body", "amount=1", R"({"amount":900000})", kJson, ReadingFault::QueryAndBody},
      {"key in query and JSON body as text", "amount=1", R"({"amount":"1 "})", kJson, ReadingFault::QueryAndBody},
      {"encoded query value that differs", "price=30000%20", R"({"price":"30000"})", kJson,
       ReadingFault::QueryAndBody},
      {"encoded query value that is the same", "price=3%30000", R"({"price":"30000"})", kJson, std::nullopt},
      {"same text in query and form body", "amount=1", "amount=1&currency=eur", kForm, std::nullopt},
      {"same text in query and JSON body", "currency_pair=BTC_USDT&amount=0.02",
       R"({"currency_pair":"BTC_USDT","amount":"0.02"})", kJson, std::nullopt},
      {"same number in query and JSON body", "amount=1", R"({"amount":1})", kJson, std::nullopt},
      {"a list in the body is no query text", "pair=[\"BTC\"]", R"({"pair":["BTC"]})", kJson,
       ReadingFault::QueryAndBody},
      {"a truth value in the body is no query text", "test=true", R"({"test":true})", kJson,
       ReadingFault::QueryAndBody},
      {"null in the body is no query text", "price=null", R"({"price":null})", kJson, ReadingFault::QueryAndBody},
      {"same key twice in the query, once the other text", "amount=1&amount=2", R"({"amount":1})", kJson,
       ReadingFault::RepeatedKey},
      {"different keys in query and body", "expand[]=x", "amount=1", kForm, std::nullopt},
      {"repeated JSON key", "", R"({"amount":1,"amount":900000})", kJson, ReadingFault::RepeatedKey},
      {"repeated nested JSON key", "", R"({"order":[{"volume":"1","volume":"50"}]})", kJson,
       ReadingFault::RepeatedKey},
      {"JSON body read as form is a form", "", R"({"a":1,"a":2})", kForm, std::nullopt},
      {"the stand-in's parameter is left out", "access_token=a&access_token=b&fields=id", "", "", std::nullopt},
      {"access_token beside a body key", "access_token=a", "access_token=b", kForm, std::nullopt},
      {"a body that is neither", "amount=1", "amount=1", "text/plain", std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run shows every row that fails.
    EXPECT_EQ(call_reading_fault(c.query, c.body, c.type), c.fault) << c.what;
  }
}

TEST(OneReading, FormBodyRefusesRepeatsAndKeepsLists) {
  EXPECT_FALSE(form_or_json_body("amount=900000&amount=1", kForm).has_value());
  // The content type is matched by its start, so a charset after it still means a form. The empty
  // piece is skipped and "b" has no value, but "a" comes twice.
  EXPECT_FALSE(form_or_json_body("a=1&&b&a=2", "application/x-www-form-urlencoded; charset=utf-8").has_value());
  const auto lists = form_or_json_body("expand[]=a&amount=5&expand[]=b&c=x%3Dy&d", kForm);
  ASSERT_TRUE(lists.has_value());
  // Both values of "expand[]" land in one array at the place where the key first came, although
  // "amount" stands between them. Form values stay texts, so amount is "5" and not 5.
  EXPECT_EQ(json_compact(*lists), R"({"expand[]":["a","b"],"amount":"5","c":"x=y","d":""})");
  // An empty content type is not a form, so the body is read as JSON.
  EXPECT_EQ(json_compact(*form_or_json_body(R"({"a":1})", "")), R"({"a":1})");
  // "a=1" is no JSON, and without the form type it is not split either. The result holds a null
  // value rather than none, which the arrow needs.
  EXPECT_TRUE(form_or_json_body("a=1", kJson)->is_null());
}

TEST(OneReading, FormPairsDecodeAndSkipEmptyPieces) {
  // The text is cut before it is decoded: "%3D" turns into '=' inside the value of "c" and does
  // not split it again. Only the piece between "&&" is skipped; "=v" is not empty and gives a pair
  // with an empty key.
  const auto pairs = form_pairs("a=1&&b&c=x%3Dy+z&=v");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", ""}, {"c", "x=y z"}, {"", "v"}};
  EXPECT_EQ(pairs, expected);
}

}  // namespace
}  // namespace korva
