// The calls sent under their own key of one intended action.

#include "core/broker/call/answered_calls.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korva {
namespace {

TEST(AnsweredCalls, SameKeyIsTheSameCallOnlyWithTheSameContent) {
  AnsweredCalls answered;
  EXPECT_EQ(answered.look("standin-a", "key-1", "POST /v1/payment_intents amount=5", 100), AnsweredSeen::New);
  answered.remember("standin-a", "key-1", "POST /v1/payment_intents amount=5", 100);
  EXPECT_EQ(answered.look("standin-a", "key-1", "POST /v1/payment_intents amount=5", 101), AnsweredSeen::Same);
  EXPECT_EQ(answered.look("standin-a", "key-1", "POST /v1/payment_intents amount=500", 101), AnsweredSeen::Other);
  // Another caller's key of the same text is its own.
  EXPECT_EQ(answered.look("standin-b", "key-1", "POST /v1/payment_intents amount=500", 101), AnsweredSeen::New);
  // Scope and key are kept apart: no split of one text stands for another.
  EXPECT_EQ(answered.look("standin-ak", "ey-1", "POST /v1/payment_intents amount=5", 101), AnsweredSeen::New);
  // Remembering again keeps the first content.
  answered.remember("standin-a", "key-1", "other", 102);
  EXPECT_EQ(answered.look("standin-a", "key-1", "POST /v1/payment_intents amount=5", 103), AnsweredSeen::Same);
}

TEST(AnsweredCalls, KeysAreKeptForADayAndBounded) {
  AnsweredCalls answered;
  answered.remember("s", "old", "c", 0);
  EXPECT_EQ(answered.look("s", "old", "c", AnsweredCalls::kKeepSeconds), AnsweredSeen::Same);
  EXPECT_EQ(answered.look("s", "old", "c", AnsweredCalls::kKeepSeconds + 1), AnsweredSeen::New);

  for (std::size_t i = 0; i <= AnsweredCalls::kMaxKeys; ++i) answered.remember("s", std::to_string(i), "c", 10);
  // The oldest went first; the newest stay.
  EXPECT_EQ(answered.look("s", "0", "c", 10), AnsweredSeen::New);
  EXPECT_EQ(answered.look("s", std::to_string(AnsweredCalls::kMaxKeys), "c", 10), AnsweredSeen::Same);
}

}  // namespace
}  // namespace korva
