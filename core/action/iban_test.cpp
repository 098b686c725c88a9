#include "core/action/iban.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korva {
namespace {

TEST(Iban, CompactFormOfValidIbans) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  const Case cases[] = {
      {"RO49 AAAA 1B31 0075 9384 0000", "RO49AAAA1B31007593840000"},
      {"DE89 3704 0044 0532 0130 00", "DE89370400440532013000"},
      {"de89-3704-0044-0532-0130-00", "DE89370400440532013000"},
      {"GB82WEST12345698765432", "GB82WEST12345698765432"},
      {"NO9386011117947", "NO9386011117947"},                            // 15, the shortest
      {"MT84MALT011000012345MTLCAST001S", "MT84MALT011000012345MTLCAST001S"},  // 31
      {"BE68 5390 0754 7034", "BE68539007547034"},
      {"SA03 8000 0000 6080 1016 7519", "SA0380000000608010167519"},  // not in the table
  };
  for (const auto& c : cases) EXPECT_EQ(iban_compact(c.text), std::string(c.compact)) << c.text;
}

TEST(Iban, Refusals) {
  const std::string_view cases[] = {
      "DE89 3704 0044 0532 0130 01",   // check digits do not match
      "DE89 3704 0044 0532 0130 0",    // 21 characters where Germany uses 22
      "DE89 3704 0044 0532 0130 000",  // 23
      "RO49 AAAA 1B31 0075 9384 0001",
      "XX00 1234 5678 901",  // 15 but fails mod 97
      "AB12345678901",       // too short
      "1E89370400440532013000",
      "DEX9370400440532013000",
      "DE89 3704 0044 0532 0130 0_",
      "SA0380000000608010167519000000000000",  // 36 characters
  };
  for (std::string_view c : cases) EXPECT_EQ(iban_compact(c), std::nullopt) << c;
}

TEST(Iban, CountryTable) {
  EXPECT_EQ(iban_country_length("RO"), 24u);
  EXPECT_EQ(iban_country_length("MT"), 31u);
  EXPECT_EQ(iban_country_length("NO"), 15u);
  EXPECT_EQ(iban_country_length("SA"), std::nullopt);
}

}  // namespace
}  // namespace korva
