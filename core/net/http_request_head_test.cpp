/*
 * Pins down what the head reader accepts, which status each refusal carries and where a head is
 * found to end. Most cases go through tables whose rows carry the input and the expected result,
 * with the row's text streamed into most failure messages. The size cases are built from the
 * header's own limits, so they move with them, and sit at or just past a limit to catch an error
 * of one byte.
 */
#include "core/net/http_request_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korva {
namespace {

// Adds the CR LF after each line and the blank line at the end, so a case built with it states
// bare lines only. Cases about broken line ends have to spell out the whole head instead.
std::string head_with(const std::vector<std::string>& header_lines, std::string request_line = "GET /x HTTP/1.1") {
  std::string out = request_line + "\r\n";
  for (const std::string& line : header_lines) out += line + "\r\n";
  return out + "\r\n";
}

TEST(RequestHeadTest, ReadsTheRequestLineAndHeadersAsSent) {
  // The blanks and the tab around "abc" are to be trimmed, the two Accept headers differ in case
  // to show that lookup takes the first, and %20 has to come through undecoded.
  const auto head = parse_request_head(head_with(
      {"Host: x", "x-korva-token:  abc \t", "Accept: a", "accept: b", "Content-Length: 0002"},
      "POST /v1/hook/pre?q=%20 HTTP/1.1"));
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->target, "/v1/hook/pre?q=%20");
  EXPECT_FALSE(head->http_1_0);
  ASSERT_EQ(head->headers.size(), 5u);
  EXPECT_EQ(head->headers[1], (std::pair<std::string, std::string>{"x-korva-token", "abc"}));
  EXPECT_EQ(head->header("ACCEPT"), "a");
  EXPECT_EQ(head->content_length, 2u);
  EXPECT_FALSE(head->close);
  EXPECT_FALSE(head->chunked);
}

TEST(RequestHeadTest, ConnectionEndAndExpectations) {
  struct Case {
    std::string request_line;
    std::vector<std::string> headers;
    bool close;
    bool expect;
    bool continue_;
  };
  // HTTP/1.1 stays open unless "close" is listed, HTTP/1.0 closes unless "keep-alive" is. An
  // Expect value other than 100-continue is still accepted and only reported, which leaves the
  // answer to the caller.
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", {}, false, false, false},
      {"GET / HTTP/1.1", {"Connection: keep-alive, Close"}, true, false, false},
      {"GET / HTTP/1.0", {}, true, false, false},
      {"GET / HTTP/1.0", {"Connection: Keep-Alive"}, false, false, false},
      {"POST / HTTP/1.1", {"Expect: 100-Continue"}, false, true, true},
      {"POST / HTTP/1.1", {"Expect: something-else"}, false, true, false},
  };
  for (const Case& c : cases) {
    const auto head = parse_request_head(head_with(c.headers, c.request_line));
    ASSERT_TRUE(head.has_value()) << c.request_line;
    EXPECT_EQ(head->close, c.close) << c.request_line;
    EXPECT_EQ(head->has_expect, c.expect);
    EXPECT_EQ(head->expects_continue, c.continue_);
  }
}

TEST(RequestHeadTest, StatedLengthsNeverOverflow) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> length;
    bool too_large;
  };
  // The second and third values are the largest 64-bit number and one more. The last keeps adding
  // digits after the overflow, which must not wrap back to a number that looks valid.
  const std::vector<Case> cases = {
      {"0", 0u, false},
      {"18446744073709551615", 18446744073709551615u, false},
      {"18446744073709551616", std::nullopt, true},
      {"99999999999999999999999999999999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    const auto head = parse_request_head(head_with({"Content-Length: " + c.value}, "POST / HTTP/1.1"));
    ASSERT_TRUE(head.has_value()) << c.value;
    EXPECT_EQ(head->content_length, c.length) << c.value;
    EXPECT_EQ(head->content_length_too_large, c.too_large) << c.value;
  }
  // The same number twice is certain; two different ones are not.
  EXPECT_TRUE(parse_request_head(head_with({"Content-Length: 5", "content-length: 5"})).has_value());
}

TEST(RequestHeadTest, RefusesWhatCannotBeReadWithCertainty) {
  // The line is 5 + 8192 + 9 = 8206 bytes: over the line limit but far below the limit of the
  // whole head, so 414 is the answer and not 431.
  const std::string too_long_target = "GET /" + std::string(kMaxRequestLineBytes, 'a') + " HTTP/1.1";
  // 101 headers of 8 bytes each with their CR LF make 808 bytes, so only the count can be what
  // refuses them.
  std::vector<std::string> many(kMaxHeaderCount + 1, "X-A: 1");
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  // The nul case passes its length of 8, since a plain literal would end at the nul. The last head
  // is also malformed, which shows that the size is judged before the content.
  const std::vector<Case> cases = {
      {"unknown method", head_with({}, "BREW / HTTP/1.1"), 400},
      {"lower-case method", head_with({}, "get / HTTP/1.1"), 400},
      {"unknown version", head_with({}, "GET / HTTP/2.0"), 400},
      {"no version", head_with({}, "GET /"), 400},
      {"two spaces", head_with({}, "GET  / HTTP/1.1"), 400},
      {"trailing space", head_with({}, "GET / HTTP/1.1 "), 400},
      {"control in target", head_with({}, "GET /a\x01 HTTP/1.1"), 400},
      {"bare line feed", "GET / HTTP/1.1\nHost: x\r\n\r\n", 400},
      {"carriage return inside a line", "GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
      {"leading empty line", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"header without colon", head_with({"Host x"}), 400},
      {"header without name", head_with({": x"}), 400},
      {"blank before colon", head_with({"Host : x"}), 400},
      {"folded header", head_with({"X-A: 1", " 2"}), 400},
      {"nul in value", head_with({std::string("X-A: a\0b", 8)}), 400},
      {"length not a number", head_with({"Content-Length: abc"}), 400},
      {"negative length", head_with({"Content-Length: -1"}), 400},
      {"signed length", head_with({"Content-Length: +1"}), 400},
      {"hexadecimal length", head_with({"Content-Length: 0x10"}), 400},
      {"length list", head_with({"Content-Length: 1, 1"}), 400},
      {"empty length", head_with({"Content-Length:"}), 400},
      {"two different lengths", head_with({"Content-Length: 1", "Content-Length: 2"}), 400},
      {"length and chunks", head_with({"Content-Length: 1", "Transfer-Encoding: chunked"}), 400},
      {"unknown coding", head_with({"Transfer-Encoding: gzip"}), 400},
      {"coding list", head_with({"Transfer-Encoding: gzip, chunked"}), 400},
      {"chunked twice", head_with({"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}), 400},
      {"request line too long", head_with({}, too_long_target), 414},
      {"too many headers", head_with(many), 431},
      {"header line too long", head_with({"X-A: " + std::string(kMaxHeaderLineBytes, 'v')}), 431},
      {"head too large", std::string(kMaxHeadBytes + 1, 'G'), 431},
  };
  for (const Case& c : cases) {
    const auto head = parse_request_head(c.head);
    // Has to stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(head.has_value()) << c.name;
    EXPECT_EQ(head.error().status, c.status) << c.name;
  }
}

TEST(RequestHeadTest, TheHeadEndsAtTheBlankLineOrAtABareLineFeed) {
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\nHost: x\r\n\r"), std::nullopt);
  // Two requests back to back: the first line's 14 bytes and two CR LF pairs give 18, so the
  // second request's bytes are left for the next read.
  const std::string two = "GET / HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n";
  EXPECT_EQ(find_head_end(two), 18u);
  // A bare line feed is not waited past: the head is refused there.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\nHost"), 15u);
}

TEST(RequestHeadTest, AHeadThatHasNotEndedIsRefusedOnceItCannotEndWell) {
  EXPECT_EQ(unfinished_head_refusal("GET / HTTP/1.1\r\nHost: x\r\n"), std::nullopt);
  // A request line of the longest size taken may still end with its CR LF.
  EXPECT_EQ(unfinished_head_refusal(std::string(kMaxRequestLineBytes + 1, 'a')), std::nullopt);
  // With 8193 bytes the last could have been the CR; at 8194 the line itself is too long, whatever
  // follows.
  EXPECT_EQ(unfinished_head_refusal(std::string(kMaxRequestLineBytes + 2, 'a')), 414);
  // Past the request line, only the size of the whole head counts.
  const std::string long_header = "GET / HTTP/1.1\r\nX-A: " + std::string(kMaxHeadBytes, 'v');
  // Exactly 65536 bytes are still waited on, although this header line is already far over its own
  // limit: that limit is applied only when the finished head is parsed.
  EXPECT_EQ(unfinished_head_refusal(long_header.substr(0, kMaxHeadBytes)), std::nullopt);
  EXPECT_EQ(unfinished_head_refusal(long_header), 431);
}

}  // namespace
}  // namespace korva
