#include "korvad/caller_shares.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

IncomingRequest with_header(std::string name, std::string value) {
  IncomingRequest request;
  request.headers.emplace_back("Host", "127.0.0.1");
  request.headers.emplace_back(std::move(name), std::move(value));
  return request;
}

TEST(CallerShares, CallersAreToldByTheTokenTheyShow) {
  const std::size_t a = caller_of(with_header("x-korva-token", "aaa"));
  EXPECT_NE(a, 0u);
  EXPECT_EQ(caller_of(with_header("X-Korva-Token", "aaa")), a);
  EXPECT_NE(caller_of(with_header("x-korva-token", "bbb")), a);
  // No token, or a header that only looks like it: the tokenless caller.
  EXPECT_EQ(caller_of(IncomingRequest{}), 0u);
  EXPECT_EQ(caller_of(with_header("x-korva-tokens", "aaa")), 0u);
  // An empty token is a caller of its own, not the tokenless one.
  EXPECT_NE(caller_of(with_header("x-korva-token", "")), 0u);
}

TEST(CallerShares, EachCallerKeepsItsShareAndNoMore) {
  CallerShares shares(2);
  EXPECT_TRUE(shares.keep(1, 7));
  EXPECT_TRUE(shares.keep(2, 7));
  EXPECT_TRUE(shares.keep(1, 7)) << "a connection already kept stays";
  EXPECT_FALSE(shares.keep(3, 7));
  EXPECT_EQ(shares.kept(7), 2u);
  // Other callers have shares of their own.
  EXPECT_TRUE(shares.keep(4, 9));
  EXPECT_TRUE(shares.keep(5, 0));
  // A closed connection makes room; one never kept changes nothing.
  shares.leave(3);
  EXPECT_EQ(shares.kept(7), 2u);
  shares.leave(2);
  EXPECT_EQ(shares.kept(7), 1u);
  EXPECT_TRUE(shares.keep(3, 7));
}

TEST(CallerShares, AConnectionThatChangesCallerMovesBetweenShares) {
  CallerShares shares(1);
  EXPECT_TRUE(shares.keep(1, 7));
  EXPECT_TRUE(shares.keep(2, 9));
  // Connection 1 now shows caller 9, whose share is full: it leaves 7's.
  EXPECT_FALSE(shares.keep(1, 9));
  EXPECT_EQ(shares.kept(7), 0u);
  EXPECT_EQ(shares.kept(9), 1u);
  shares.leave(2);
  EXPECT_TRUE(shares.keep(1, 9));
}

}  // namespace
}  // namespace korva
