#include "korvad/routes/control.hpp"

#include <gtest/gtest.h>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

// Only a whole JSON number that fits a signed 64-bit integer counts; any
// other value is as if the member were absent.
TEST(ControlBodyInteger, Table) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> expected;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"secs":600})", 600},
           {R"({"secs":-5})", -5},
           {R"({"secs":0})", 0},
           {R"({"secs":9223372036854775807})", INT64_MAX},
           {R"({"secs":-9223372036854775808})", INT64_MIN},
           {R"({"secs":9223372036854775808})", std::nullopt},
           {R"({"secs":"600"})", std::nullopt},
           {R"({"secs":1.5})", std::nullopt},
           {R"({"secs":600.0})", std::nullopt},
           {R"({"secs":6e2})", std::nullopt},
           {R"({"secs":null})", std::nullopt},
           {R"({"secs":true})", std::nullopt},
           {R"({"secs":[600]})", std::nullopt},
           {R"({})", std::nullopt},
           {R"([600])", std::nullopt},
           {R"(null)", std::nullopt},
       }) {
    EXPECT_EQ(body_integer(parse_json(c.body).value(), "secs"), c.expected) << c.body;
  }
}

}  // namespace
}  // namespace korva
