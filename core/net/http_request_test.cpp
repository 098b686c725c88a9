#include "core/net/http_request.hpp"

#include <gtest/gtest.h>

namespace korva {
namespace {

TEST(HttpRequestWriterTest, WritesTheLineTheHeadersInOrderAndTheBody) {
  HttpRequestWriter writer("POST", "/v1/x?a=1", 8);
  writer.header("Host", "127.0.0.1:9").header("x-korva-token", "t");
  writer.header_lines(header_line("A", "1") + header_line("B", "two words"));
  writer.header("Content-Length", "4");
  EXPECT_EQ(std::move(writer).finish("{}\r\n"),
            "POST /v1/x?a=1 HTTP/1.1\r\nHost: 127.0.0.1:9\r\nx-korva-token: t\r\nA: 1\r\nB: two words\r\n"
            "Content-Length: 4\r\n\r\n{}\r\n");
}

TEST(HttpRequestWriterTest, WritesWhatItIsGivenWithoutJudgingIt) {
  // Checking the head is the caller's task; the writer neither refuses nor
  // mends, so a caller's check is the only one.
  EXPECT_EQ(std::move(HttpRequestWriter("GET", "/")).finish(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(std::move(HttpRequestWriter("", "").header("", "")).finish(std::string_view("\0", 1)),
            std::string("  HTTP/1.1\r\n: \r\n\r\n\0", 19));
  EXPECT_EQ(header_line("Name", ""), "Name: \r\n");
}

}  // namespace
}  // namespace korva
