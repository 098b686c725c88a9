/*
 * Exercises the reader count and the body reader at their limits. Heads are parsed from request
 * text by head_of, so a reader under test gets what the real parser yields. Bytes are then fed in
 * one or more parts, and the state, the body or the bytes left in the input are compared.
 */
#include "core/net/body_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(BodyReaderTest, OnlySmallStatedBodiesWithoutExpectSkipTheReaders) {
  struct Case {
    bool expect;
    std::optional<std::uint64_t> length;
    bool counted;
  };
  // 1024 and 1025 lie on either side of where kInlineBodyLimit starts to count. An Expect header
  // counts even with a length of 0.
  const Case cases[] = {
      {false, 0, false},      {false, 1024, false}, {false, 1025, true},
      {false, std::nullopt, true}, {true, 0, true},     {true, 10, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(counts_as_reader(c.expect, c.length), c.counted)
        << c.expect << " " << (c.length ? std::to_string(*c.length) : "none");
  }
}

TEST(BodyReaderTest, SixteenReadersAtMost) {
  ReaderSlots slots;
  for (int i = 0; i < kMaxBodyReaders; ++i) ASSERT_TRUE(slots.try_acquire()) << i;
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
  EXPECT_EQ(slots.in_use(), kMaxBodyReaders);  // a refusal takes nothing
  // Had the two refusals each left their add behind, the count would be 18 before this release and
  // 17 after it, and the next try would fail.
  slots.release();
  EXPECT_TRUE(slots.try_acquire());
  EXPECT_FALSE(slots.try_acquire());
}

RequestHead head_of(std::string_view text) {
  auto head = parse_request_head(text);
  EXPECT_TRUE(head.has_value()) << text;
  // The default head only lets the test run on after the failed check above.
  return head.value_or(RequestHead{});
}

TEST(BodyReaderTest, AStatedBodyIsTakenWhenWholeAndWhatFollowsStays) {
  const RequestHead head = head_of("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n");
  BodyReader reader(head, 16);
  std::string input = "hel";
  // 5 stated bytes less 3 buffered leaves 2.
  EXPECT_EQ(reader.still_missing(input.size()), 2u);
  EXPECT_EQ(reader.feed(input), BodyReader::State::NeedMore);
  EXPECT_EQ(input, "hel");  // nothing is taken before the body is whole
  input += "loGET /";
  EXPECT_EQ(reader.feed(input), BodyReader::State::Done);
  EXPECT_EQ(reader.body(), "hello");
  EXPECT_EQ(input, "GET /");

  // No length and no chunks: an empty body, at once.
  BodyReader none(head_of("POST / HTTP/1.1\r\n\r\n"), 16);
  // A length of 0 is met by any input, so one feed is enough and the bytes of the next request
  // stay.
  std::string rest = "GET /";
  EXPECT_EQ(none.feed(rest), BodyReader::State::Done);
  EXPECT_EQ(none.body(), "");
  EXPECT_EQ(rest, "GET /");
}

TEST(BodyReaderTest, ChunksAreDecodedUnderTheSameLimitAsAStatedLength) {
  BodyReader chunked(head_of("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), 8);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked.still_missing(0), 0u);
  std::string input = "3\r\nabc\r\n";
  EXPECT_EQ(chunked.feed(input), BodyReader::State::NeedMore);
  // 3 and 5 bytes make 8, exactly the limit, and the bytes after the closing chunk are left in the
  // input.
  input += "5\r\ndefgh\r\n0\r\n\r\nnext";
  EXPECT_EQ(chunked.feed(input), BodyReader::State::Done);
  EXPECT_EQ(chunked.body(), "abcdefgh");
  EXPECT_EQ(input, "next");

  struct Case {
    std::string name;
    std::string head;
    std::string input;
    BodyReader::State state;
  };
  // The first two are refused by the constructor, so they need no input. For the chunks over the
  // limit, 5 + 4 = 9 passes 8, and the second size line is enough to tell without its data. The
  // malformed one has "cd" where the line end after two bytes belongs.
  const std::vector<Case> cases = {
      {"stated over the limit", "Content-Length: 9", "", BodyReader::State::TooLarge},
      {"stated past any number", "Content-Length: 99999999999999999999999", "", BodyReader::State::TooLarge},
      {"stated at the limit", "Content-Length: 8", "12345678", BodyReader::State::Done},
      {"chunks over the limit", "Transfer-Encoding: chunked", "5\r\nabcde\r\n4\r\n", BodyReader::State::TooLarge},
      {"chunks at the limit", "Transfer-Encoding: chunked", "8\r\nabcdefgh\r\n0\r\n\r\n", BodyReader::State::Done},
      {"malformed chunks", "Transfer-Encoding: chunked", "2\r\nabcd", BodyReader::State::Failed},
  };
  for (const Case& c : cases) {
    BodyReader reader(head_of("POST / HTTP/1.1\r\n" + c.head + "\r\n\r\n"), 8);
    std::string bytes = c.input;
    EXPECT_EQ(reader.feed(bytes), c.state) << c.name;
    EXPECT_EQ(reader.state(), c.state) << c.name;
  }
}

TEST(BodyReaderTest, TheServicesLimitIsEightMebibytes) {
  // 8388608 is 8 * 1024 * 1024, the limit itself; one byte more is refused below before any feed.
  BodyReader exact(head_of("POST / HTTP/1.1\r\nContent-Length: 8388608\r\n\r\n"), kMaxBodyBytes);
  std::string body(kMaxBodyBytes, 'x');
  EXPECT_EQ(exact.feed(body), BodyReader::State::Done);
  EXPECT_EQ(exact.body().size(), kMaxBodyBytes);
  BodyReader over(head_of("POST / HTTP/1.1\r\nContent-Length: 8388609\r\n\r\n"), kMaxBodyBytes);
  EXPECT_EQ(over.state(), BodyReader::State::TooLarge);
}

}  // namespace
}  // namespace korva
