/*
 * Checks the chunked decoder from two sides: fed directly, where the returned state, the body and
 * the unread input matter, and through dechunk_body, where only the payload of finished chunks
 * comes back. The direct tests cover arrival in one piece or byte by byte, refusals, limits and
 * input that stops midway.
 */
#include "core/net/chunked_body.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

TEST(ChunkedBodyTest, DecodesWholeOrByteByByteAndLeavesWhatFollows) {
  // The sizes are 4, 5 and hexadecimal E, which is 14: " in", two CRLF pairs and "chunks." make 3
  // + 4 + 7 bytes. Line ends inside that chunk must be taken as data.
  const std::string wire =
      "4;name=value\r\nWiki\r\n5 ; x\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: t\r\n\r\nGET / HTTP/1.1\r\n";
  {
    ChunkedDecoder decoder(1024);
    std::string input = wire;
    EXPECT_EQ(decoder.feed(input), ChunkedDecoder::State::Done);
    EXPECT_EQ(decoder.body(), "Wikipedia in\r\n\r\nchunks.");
    EXPECT_EQ(input, "GET / HTTP/1.1\r\n");
  }
  ChunkedDecoder decoder(1024);
  std::string input;
  ChunkedDecoder::State state = ChunkedDecoder::State::NeedMore;
  std::size_t fed = 0;
  // The increment runs before the state is tested again, so at Done `fed` already points past the
  // last byte of the body, and the rest of `wire` is what follows it.
  for (; fed < wire.size() && state == ChunkedDecoder::State::NeedMore; ++fed) {
    input += wire[fed];
    state = decoder.feed(input);
  }
  EXPECT_EQ(state, ChunkedDecoder::State::Done);
  EXPECT_EQ(decoder.body(), "Wikipedia in\r\n\r\nchunks.");
  EXPECT_EQ(wire.substr(fed), "GET / HTTP/1.1\r\n");
}

TEST(ChunkedBodyTest, RefusesMalformedOrOversizeChunks) {
  struct Case {
    std::string name;
    std::string wire;
    ChunkedDecoder::State state;
  };
  // Every case runs with a limit of 1024, hexadecimal 400. So 401 is one byte too many by itself,
  // and 200 followed by 201 makes 512 + 513 = 1025. In "abc" with size 2, the "c" stands where the
  // CR must be.
  const std::vector<Case> cases = {
      {"size not hexadecimal", "zz\r\n", ChunkedDecoder::State::Failed},
      {"empty size", "\r\nab\r\n", ChunkedDecoder::State::Failed},
      {"blank before the size", " 2\r\nab\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"signed size", "+2\r\nab\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"junk after size", "2 x\r\nab\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"control character in an extension", "2;a=\x01\r\nab\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"size line without carriage return", "2\nab\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", ChunkedDecoder::State::Failed},
      {"trailer line without carriage return", "0\r\nX: 1\n\r\n", ChunkedDecoder::State::Failed},
      {"size line too long", "1;" + std::string(2000, 'e'), ChunkedDecoder::State::Failed},
      {"trailers too long", "0\r\nX: " + std::string(9000, 't') + "\r\n\r\n", ChunkedDecoder::State::Failed},
      {"size that would overflow", "fffffffffffffffffffffffffffffff1\r\n", ChunkedDecoder::State::TooLarge},
      {"one chunk over the limit", "401\r\n", ChunkedDecoder::State::TooLarge},
      {"chunks together over the limit", "200\r\n" + std::string(512, 'a') + "\r\n201\r\n",
       ChunkedDecoder::State::TooLarge},
  };
  for (const Case& c : cases) {
    ChunkedDecoder decoder(1024);
    std::string input = c.wire;
    EXPECT_EQ(decoder.feed(input), c.state) << c.name;
    // Once failed it stays failed.
    std::string more = "0\r\n\r\n";
    // These bytes would bring a new decoder to Done, so the old state coming back shows that they
    // were not read.
    EXPECT_EQ(decoder.feed(more), c.state) << c.name;
  }
  // Exactly at the limit is taken, and leading zeros change nothing.
  ChunkedDecoder decoder(4);
  std::string input = "00000000000000000000004\r\nabcd\r\n0\r\n\r\n";
  EXPECT_EQ(decoder.feed(input), ChunkedDecoder::State::Done);
  EXPECT_EQ(decoder.body(), "abcd");
  // No limit keeps a size field from overflowing.
  ChunkedDecoder unbounded(SIZE_MAX);
  // This is 2^64, one more than 64 bits hold. With a 64-bit size_t the limit refuses nothing, and
  // after sixteen digits the size is 2^60, just above UINT64_MAX >> 4, so the seventeenth digit is
  // refused before the multiplication.
  std::string huge = "1" + std::string(16, '0') + "\r\n";
  EXPECT_EQ(unbounded.feed(huge), ChunkedDecoder::State::TooLarge);
}

TEST(ChunkedBodyTest, WaitsForEveryPartOfAChunkThatHasNotArrived) {
  // The cuts fall in the size line, inside the data, before and within the CRLF after it, and in
  // the trailers before and after a header line.
  for (const std::string& cut : {std::string("4"), std::string("4\r\nWi"), std::string("4\r\nWiki"),
                                 std::string("4\r\nWiki\r"), std::string("4\r\nWiki\r\n0\r\n"),
                                 std::string("4\r\nWiki\r\n0\r\nX-T: 1\r\n")}) {
    ChunkedDecoder decoder(1024);
    std::string input = cut;
    EXPECT_EQ(decoder.feed(input), ChunkedDecoder::State::NeedMore) << cut;
  }
}

TEST(ChunkedBodyTest, AReplyBodyKeepsTheChunksThatArrivedWhole) {
  // In the case with size 10 (16 bytes), the text is 20 bytes long and 4 are already decoded, so
  // the chunk just fits the limit. It then runs out of input, and its partial data is cut off.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4;name=value\r\nWiki\r\n5 ; x\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      // Cut short: the chunk that did not arrive whole is left out.
      {"4\r\nWiki\r\n10\r\npedia\r\n", "Wiki"},
      {"4\r\nWiki\r\n5\r\npedi", "Wiki"},
      {"4 Wiki 0", ""},
      {"", ""},
      // The first fault ends the body.
      {"zz\r\nWiki\r\n", ""},
      {"4\r\nWiki\r\nzz\r\npedia\r\n", "Wiki"},
      {"4\r\nWikiXX5\r\npedia\r\n0\r\n\r\n", ""},
      // Trailers are not returned.
      {"4\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n", "Wiki"},
      // Payload bytes may be anything, CR LF included.
      {"4\r\n\r\n\r\n\r\n0\r\n", "\r\n\r\n"},
      // A size no body could hold ends it.
      {"10000000000000000\r\nWiki\r\n", ""},
      {"0000000000000000004\r\nWiki\r\n0\r\n", "Wiki"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dechunk_body(in), want) << in;
  // The length is given because the payload holds a zero byte, at which a plain literal would end:
  // 3 + 3 + 2 + 3 = 11 bytes.
  EXPECT_EQ(dechunk_body(std::string_view("3\r\n\0\xff\x01\r\n0\r\n", 11)), std::string("\0\xff\x01", 3));
}

}  // namespace
}  // namespace korva
