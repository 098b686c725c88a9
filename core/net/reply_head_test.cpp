/*
 * Compares complete reply heads byte for byte, so a change in header order, spacing or line
 * endings fails here, and checks the phrase given to an unlisted status.
 */
#include "core/net/reply_head.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace korva {
namespace {

std::string head_text(const ReplyHead& head) {
  std::string out;
  append_reply_head(out, head);
  return out;
}

TEST(ReplyHeadTest, WritesTheHeadersInOneOrder) {
  EXPECT_EQ(head_text(ReplyHead{.status = 400}),
            "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  // ReplyHead keeps only a span over these pairs, so the vector has to outlive the call that reads
  // it.
  const std::vector<std::pair<std::string, std::string>> more = {{"request-id", "r1"}, {"x-b", "2"}};
  EXPECT_EQ(head_text(ReplyHead{.status = 404, .reason = "X", .content_length = 12, .json = true, .headers = more}),
            "HTTP/1.1 404 X\r\nContent-Type: application/json\r\nrequest-id: r1\r\nx-b: 2\r\nContent-Length: 12\r\n"
            "Connection: close\r\n\r\n");
  // With keep_alive set, the Keep-Alive line takes the place of Connection: close; the two never
  // appear together.
  EXPECT_EQ(head_text(ReplyHead{.status = 200,
                                .content_length = 3,
                                .accept_ranges = true,
                                .keep_alive = KeepAlive{std::chrono::seconds(5), 100}}),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nContent-Length: 3\r\nKeep-Alive: timeout=5, max=100\r\n\r\n");
  // A status without a phrase of its own.
  EXPECT_EQ(status_reason(599), "Internal Server Error");
}

}  // namespace
}  // namespace korva
