#include "core/platform/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace korva {
namespace {

TEST(RandomTest, GivesExactlyTheBytesAskedFor) {
  EXPECT_TRUE(random_bytes(0).empty());
  const Bytes a = random_bytes(32);
  const Bytes b = random_bytes(32);
  ASSERT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);

  // A large request is filled to its end, not just its beginning.
  const Bytes big = random_bytes(1 << 20);
  ASSERT_EQ(big.size(), std::size_t{1} << 20);
  EXPECT_FALSE(std::all_of(big.end() - 64, big.end(), [](std::uint8_t x) { return x == 0; }));
}

}  // namespace
}  // namespace korva
