#include "korvad/routes/views.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(ActivityLimit, ReadsAnUnsignedDecimalHeldTo500) {
  struct Case {
    std::string query;
    std::uint64_t limit;
  };
  for (const Case& c : std::vector<Case>{
           {"", 50},
           {"limit=10", 10},
           {"limit=0", 0},
           {"limit=500", 500},
           {"limit=501", 500},
           {"limit=9999", 500},
           {"limit=18446744073709551615", 500},
           {"limit=18446744073709551616", 50},
           {"limit=", 50},
           {"limit", 50},
           {"limit=abc", 50},
           {"limit=-5", 50},
           {"limit=+5", 50},
           {"limit= 5", 50},
           {"limit=5 ", 50},
           {"limit=0x10", 50},
           {"limit=1e2", 50},
           {"foo=1&limit=3", 3},
           {"limit=3&limit=9", 3},
           {"limits=3", 50},
           {"Limit=3", 50},
           {"x=limit=3", 50},
       }) {
    EXPECT_EQ(activity_limit(c.query), c.limit) << c.query;
  }
}

}  // namespace
}  // namespace korva
