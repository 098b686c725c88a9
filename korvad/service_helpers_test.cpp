#include "korvad/service_helpers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using korva::testing::EnvGuard;

constexpr const char* kVar = "KORVA_TEST_TOKEN_VARIABLE";
const std::string kLower(64, 'a');

TEST(EnvTokenTest, AcceptsSixtyFourHexDigitsTrimmedAndKeepsTheirCase) {
  const std::string upper = "ABCDEF0123456789" + std::string(48, 'F');
  struct Case {
    std::string value;
    std::string token;
  };
  const Case accepted[] = {
      {kLower, kLower},
      {upper, upper},
      {"  " + kLower + "\t\n", kLower},
  };
  for (const Case& c : accepted) {
    EnvGuard guard(kVar, c.value);
    auto token = env_token(kVar);
    ASSERT_TRUE(token.has_value()) << c.value;
    EXPECT_EQ(token->value_or(""), c.token);
  }
}

TEST(EnvTokenTest, RefusesAnythingElseNamingTheVariable) {
  const std::string refused[] = {
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(63, 'a') + "g",
      "",
      "   ",
      std::string(32, 'a') + " " + std::string(32, 'a'),
  };
  for (const std::string& value : refused) {
    EnvGuard guard(kVar, value);
    auto token = env_token(kVar);
    ASSERT_FALSE(token.has_value()) << value;
    EXPECT_EQ(token.error(), "KORVA_TEST_TOKEN_VARIABLE must be 64 hexadecimal characters");
  }
}

TEST(EnvTokenTest, UnsetOrNotTextMeansNoToken) {
  {
    EnvGuard guard(kVar, std::nullopt);
    auto token = env_token(kVar);
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(token->has_value());
  }
  {
    // Bytes that are not UTF-8 count as unset, like a missing variable.
    EnvGuard guard(kVar, "\xFF\xFE");
    EXPECT_FALSE(env_var_opt(kVar).has_value());
    auto token = env_token(kVar);
    ASSERT_TRUE(token.has_value());
    EXPECT_FALSE(token->has_value());
  }
}

TEST(EnvFlagTest, OnlyExactlyOneIsOn) {
  EXPECT_TRUE(env_flag_on("1"));
  for (const char* value : {"true", "yes", " 1", "1 ", "01", ""}) {
    EXPECT_FALSE(env_flag_on(std::string(value))) << value;
  }
  EXPECT_FALSE(env_flag_on(std::nullopt));
}

TEST(FirstKeyNotInTest, GivesTheFirstUnlistedKeyInKeyOrder) {
  const std::map<std::string, int> map = {{"b", 1}, {"a", 2}, {"c", 3}};
  EXPECT_EQ(first_key_not_in(map, std::vector<std::string>{}), "a");
  EXPECT_EQ(first_key_not_in(map, std::vector<std::string>{"a", "c"}), "b");
  EXPECT_EQ(first_key_not_in(map, std::vector<std::string>{"c", "b", "a"}), std::nullopt);
}

}  // namespace
}  // namespace korva
