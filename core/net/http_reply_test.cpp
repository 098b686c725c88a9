#include "core/net/http_reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace korva {
namespace {

constexpr std::optional<std::uint16_t> kNone = std::nullopt;

TEST(HttpReplyTest, TheStatusLineIsReadByOneRule) {
  const std::pair<std::string_view, std::optional<std::uint16_t>> cases[] = {
      {"HTTP/1.1 200 OK\r\n\r\n", 200},
      {"HTTP/1.0 404 Not Found\r\n", 404},
      {"HTTP/1.1 204", 204},
      {"HTTP/1.1 204\r\n\r\n", 204},
      {"HTTP/1.1 404\n\r\n", 404},
      {"HTTP/1.1 200 \r\n", 200},
      {"HTTP/1.1 599 X", 599},
      {"HTTP/1.1 100 Continue", 100},
      {"HTTP/2.0 200 OK", 200},
      // Anything but one space between the version and the code.
      {"  HTTP/1.1 200 OK", kNone},
      {"HTTP/1.1  200 OK", kNone},
      {"HTTP/1.1\t200 OK", kNone},
      {"HTTP/1.1\r\n200 OK", kNone},
      {"HTTP/1.1\xC2\xA0" "201 X", kNone},
      // Exactly three digits, 100 or more.
      {"HTTP/1.1 +200 OK", kNone},
      {"HTTP/1.1 -200 OK", kNone},
      {"HTTP/1.1 00200 OK", kNone},
      {"HTTP/1.1 2000 X", kNone},
      {"HTTP/1.1 65535 X", kNone},
      {"HTTP/1.1 20 OK", kNone},
      {"HTTP/1.1 099 X", kNone},
      {"HTTP/1.1 2OO OK", kNone},
      {"HTTP/1.1 200\tOK\r\n", kNone},
      // The version as RFC 9112 writes it.
      {"HTTP/2 200 OK", kNone},
      {"http/1.1 200 OK", kNone},
      {"HTTP/1.x 200 OK", kNone},
      {"ICY 200 OK", kNone},
      {"HTTP/1.1", kNone},
      {"HTTP/1.1 ", kNone},
      {"", kNone},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(read_status(reply), want) << reply;
}

TEST(HttpReplyTest, SplitsAtTheFirstBlankLine) {
  ReplyParts parts = split_reply("HTTP/1.1 200 OK\r\nA: 1\r\n\r\nbody\r\n\r\nmore");
  EXPECT_TRUE(parts.whole_head);
  EXPECT_EQ(parts.head, "HTTP/1.1 200 OK\r\nA: 1");
  EXPECT_EQ(parts.body, "body\r\n\r\nmore");

  parts = split_reply("HTTP/1.1 200 OK\r\nA: 1\r\n");
  EXPECT_FALSE(parts.whole_head);
  EXPECT_EQ(parts.head, "HTTP/1.1 200 OK\r\nA: 1\r\n");
  EXPECT_EQ(parts.body, "");

  parts = split_reply("HTTP/1.1 204 X\r\n\r\n");
  EXPECT_TRUE(parts.whole_head);
  EXPECT_EQ(parts.body, "");
}

TEST(HttpReplyTest, ChunkedBodiesAreDecodedWhereTheHeadSaysSo) {
  const std::string_view chunked = "4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n";
  const std::pair<std::string_view, bool> heads[] = {
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", true},
      {"HTTP/1.1 200 OK\r\nTRANSFER-ENCODING: CHUNKED\r\nA: b", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding:  chunked ", true},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked", true},
      // Only the header itself counts, and only when chunked is the last
      // coding.
      {"HTTP/1.1 200 OK\r\nX-Note: transfer-encoding: chunked", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunkedx", false},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip", false},
      {"HTTP/1.1 200 OK", false},
      {"", false},
  };
  for (const auto& [head, is_chunked] : heads) {
    EXPECT_EQ(head_says_chunked(head), is_chunked) << head;
    EXPECT_EQ(reply_body(head, chunked), is_chunked ? "Wikipedia" : std::string(chunked)) << head;
  }
}

TEST(HttpReplyTest, StatedLengthHeads) {
  constexpr std::size_t kMax = 100;
  struct Case {
    std::string_view head;
    std::optional<std::pair<std::uint16_t, std::size_t>> want;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5", std::pair<std::uint16_t, std::size_t>{200, 5}},
      {"HTTP/1.0 404 X\r\ncontent-LENGTH:\t 0 \t", std::pair<std::uint16_t, std::size_t>{404, 0}},
      {"HTTP/1.1 200 OK\r\nA: b\r\nContent-Length: 100\r\nC: d", std::pair<std::uint16_t, std::size_t>{200, 100}},
      // The same length twice reads; two different lengths do not.
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3", std::pair<std::uint16_t, std::size_t>{200, 3}},
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4", std::nullopt},
      // Above the limit, no length, a length that is not a plain number.
      {"HTTP/1.1 200 OK\r\nContent-Length: 101", std::nullopt},
      {"HTTP/1.1 200 OK\r\nA: b", std::nullopt},
      {"HTTP/1.1 200 OK", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5x", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: ", std::nullopt},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999", std::nullopt},
      // Any transfer coding leaves the length uncertain.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: identity", std::nullopt},
      // Lines without a colon are passed over.
      {"HTTP/1.1 200 OK\r\nno colon\r\nContent-Length: 2", std::pair<std::uint16_t, std::size_t>{200, 2}},
      // A malformed status line.
      {"HTTP/1.1 20 OK\r\nContent-Length: 2", std::nullopt},
      {"HTTP/1.1 abc\r\nContent-Length: 2", std::nullopt},
      {"ICY 200 OK\r\nContent-Length: 2", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<StatedHead> head = read_stated_head(c.head, kMax);
    ASSERT_EQ(head.has_value(), c.want.has_value()) << c.head;
    if (head) {
      EXPECT_EQ(head->status, c.want->first) << c.head;
      EXPECT_EQ(head->length, c.want->second) << c.head;
    }
  }
}

// Feeds the reply to a fresh reader in pieces of `step` bytes, as reads
// would deliver it; gives the progress after each piece.
std::vector<ReplyProgress> feed(std::string_view reply, std::size_t step, StatedLengthReply& reader) {
  std::vector<ReplyProgress> seen;
  for (std::size_t end = step; ; end += step) {
    seen.push_back(reader.take(reply.substr(0, std::min(end, reply.size()))));
    if (seen.back() != ReplyProgress::more || end >= reply.size()) break;
  }
  return seen;
}

TEST(HttpReplyTest, StatedLengthReplyAcrossReads) {
  const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 7\r\n\r\n{\"a\":1}";
  for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{20}, reply.size()}) {
    StatedLengthReply reader(1024, 1024);
    const std::vector<ReplyProgress> seen = feed(reply, step, reader);
    EXPECT_EQ(seen.back(), ReplyProgress::whole) << step;
    // Whole only once the last byte of the body is in.
    EXPECT_EQ(seen.size(), (reply.size() + step - 1) / step) << step;
    EXPECT_EQ(reader.status(), 201);
    EXPECT_EQ(reader.body(reply), "{\"a\":1}");
  }

  // Bytes after the stated body are not part of it.
  StatedLengthReply extra(1024, 1024);
  const std::string longer = reply + "tail";
  EXPECT_EQ(extra.take(longer), ReplyProgress::whole);
  EXPECT_EQ(extra.body(longer), "{\"a\":1}");

  // A body cut short stays incomplete.
  StatedLengthReply cut(1024, 1024);
  EXPECT_EQ(cut.take(std::string_view(reply).substr(0, reply.size() - 1)), ReplyProgress::more);
}

TEST(HttpReplyTest, StatedLengthReplyLimits) {
  // A head that grows past its bound without a blank line is refused; up
  // to the bound it is waited for.
  StatedLengthReply head_bound(16, 1024);
  EXPECT_EQ(head_bound.take("HTTP/1.1 200 OK\r"), ReplyProgress::more);
  EXPECT_EQ(head_bound.take("HTTP/1.1 200 OK\r\n"), ReplyProgress::refused);

  // A stated body above its bound is refused as soon as the head is in.
  StatedLengthReply body_bound(1024, 6);
  EXPECT_EQ(body_bound.take("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n"), ReplyProgress::refused);
  StatedLengthReply at_bound(1024, 7);
  EXPECT_EQ(at_bound.take("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n"), ReplyProgress::more);

  // A chunked reply or a malformed status line is refused once the head is in.
  StatedLengthReply chunked(1024, 1024);
  EXPECT_EQ(chunked.take("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"), ReplyProgress::refused);
  StatedLengthReply malformed(1024, 1024);
  EXPECT_EQ(malformed.take("HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n"), ReplyProgress::refused);
  StatedLengthReply empty_body(1024, 1024);
  EXPECT_EQ(empty_body.take("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"), ReplyProgress::whole);
  EXPECT_EQ(empty_body.status(), 204);
}

}  // namespace
}  // namespace korva
