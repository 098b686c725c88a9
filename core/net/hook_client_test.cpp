/*
 * Runs the hook call against a scripted peer on a local port and checks both directions: the exact
 * bytes of the request, and how replies turn into a status with a JSON body or into an error. The
 * last test calls a port whose peer is gone.
 */
#include "core/net/hook_client.hpp"

#include <gtest/gtest.h>

#include "testing/raw_http_peer.hpp"

namespace korva {
namespace {

using testing::PeerScript;
using testing::RawHttpPeer;

PeerScript answering(std::string reply) {
  PeerScript script;
  script.steps.push_back({std::move(reply)});
  return script;
}

TEST(HookClientTest, PostsTheBodyWithTheTokenAndReadsTheAnswer) {
  RawHttpPeer peer(answering("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"decision\":\"allow\"}"));
  // Without a port there is nothing to call, so the test stops here.
  ASSERT_NE(peer.port(), 0);
  const auto answer =
      ask_daemon_hook(peer.port(), "tok", "/v1/hook/pre", Json(Json::Object{{"b", Json(1)}, {"a", Json("x")}}));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(canonical_json(answer->body), "{\"decision\":\"allow\"}");
  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0],
            "POST /v1/hook/pre HTTP/1.1\r\nHost: x\r\nx-korva-token: tok\r\nContent-Length: 15\r\n"
            "Connection: close\r\n\r\n{\"a\":\"x\",\"b\":1}");
}

TEST(HookClientTest, RepliesOfEveryShape) {
  struct Case {
    std::string reply;
    std::optional<std::uint16_t> status;  // none: "bad status"
    std::string body;                     // canonical JSON of the body
  };
  // 70000 fails because the status is exactly three digits: after "700" comes another "0" where a
  // space or line end must be.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":\"no\"}", 403, "{\"error\":\"no\"}"},
      // A body that is not JSON, or no blank line at all: a null body.
      {"HTTP/1.1 200 OK\r\n\r\nnot json", 200, "null"},
      {"HTTP/1.1 200 OK\r\nA: b\r\n", 200, "null"},
      // The status line as RFC 9112 writes it, and nothing else.
      {"HTTP/1.1 204 No Content\r\n\r\n", 204, "null"},
      {"HTTP/1.1   204   No Content\r\n\r\n", std::nullopt, ""},
      {"HTTP/1.1 +200 OK\r\n\r\n{}", std::nullopt, ""},
      {"HTTP/1.1\r\n200 OK\r\n\r\n{}", std::nullopt, ""},
      {"HTTP/1.1 70000 X\r\n\r\n{}", std::nullopt, ""},
      {"garbage", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    RawHttpPeer peer(answering(c.reply));
    const auto answer = ask_daemon_hook(peer.port(), "tok", "/v1/hook/post", Json(nullptr));
    if (!c.status) {
      ASSERT_FALSE(answer) << c.reply;
      EXPECT_EQ(answer.error(), "bad status") << c.reply;
      // An error holds no answer, so the checks below must not read one.
      continue;
    }
    ASSERT_TRUE(answer) << c.reply << ": " << answer.error();
    EXPECT_EQ(answer->status, *c.status) << c.reply;
    EXPECT_EQ(canonical_json(answer->body), c.body) << c.reply;
  }
}

TEST(HookClientTest, NothingListening) {
  std::uint16_t port = 0;
  {
    // The peer lives only in this block; its port number outlives it and should then have no
    // listener.
    RawHttpPeer gone(answering(""));
    port = gone.port();
  }
  const auto answer = ask_daemon_hook(port, "tok", "/v1/hook/pre", Json(nullptr));
  ASSERT_FALSE(answer);
  // The text comes from the system, so only one word of it is matched.
  EXPECT_NE(answer.error().find("refused"), std::string::npos) << answer.error();
}

}  // namespace
}  // namespace korva
