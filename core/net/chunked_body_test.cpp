#include "core/net/chunked_body.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(ChunkedBodyTest, Decodes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"4;name=value\r\nWiki\r\n5 ; x\r\npedia\r\n0\r\n\r\n", "Wikipedia"},
      {"A\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"a\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"  4  \r\nWiki\r\n0\r\n", "Wiki"},
      // A last size larger than what remains ends the output before it.
      {"4\r\nWiki\r\n10\r\npedia\r\n", "Wiki"},
      // No CR LF at all: nothing.
      {"4 Wiki 0", ""},
      {"", ""},
      // A size line that does not read counts as the last chunk.
      {"zz\r\nWiki\r\n", ""},
      {"4\r\nWiki\r\nzz\r\npedia\r\n", "Wiki"},
      // Trailers after the last chunk are not returned.
      {"4\r\nWiki\r\n0\r\nX-Trailer: 1\r\n\r\n", "Wiki"},
      // Several CR LF pairs between chunks are skipped.
      {"4\r\nWiki\r\n\r\n\r\n5\r\npedia\r\n0\r\n", "Wikipedia"},
      // Payload bytes may be anything, CR LF included.
      {"4\r\n\r\n\r\n\r\n0\r\n", "\r\n\r\n"},
      // A size that cannot be held is not a size.
      {"10000000000000000\r\nWiki\r\n", ""},
      {"0000000000000000004\r\nWiki\r\n0\r\n", "Wiki"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(dechunk_body(in), want) << in;
  EXPECT_EQ(dechunk_body(std::string_view("3\r\n\0\xff\x01\r\n0\r\n", 11)), std::string("\0\xff\x01", 3));
}

}  // namespace
}  // namespace korva
