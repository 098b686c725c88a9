/*
 * Drives the outbound client against small servers on loopback and checks the exact replies and
 * error texts a caller gets. In many tests a fixed resolver leads the address to the test server's
 * port, so the host text decides the plain-http rule and the certificate check while the port in
 * the URL does not matter. The usual path is parse, connect, write one fixed request, then read to
 * the end of the stream; the prefix of an error tells which step failed. The TLS tests add a CA
 * made for the test, whose certificate must be passed as extra trust or put in the roots file for
 * a server to be accepted. The later tests cover session reuse, closes and resets, time-outs and
 * the size limit.
 */
#include "core/net/http_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include "core/net/chunked_body.hpp"
#include "testing/fake_upstream.hpp"
#include "testing/raw_http_peer.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace korva {
namespace {

using namespace std::chrono_literals;
using testing::FakeUpstream;
using testing::PeerScript;
using testing::RawHttpPeer;
using testing::TestCa;

// The reply is read up to the end of the stream, so the request asks the server to close after
// answering. Tests compare its target, its Host value and, with the raw peer, the entire text, so
// a change here must be matched there.
constexpr std::string_view kRequest = "GET /v1/x?a=1 HTTP/1.1\r\nHost: upstream\r\nConnection: close\r\n\r\n";

// Builds the IPv4 form inside the generic storage. Address and port go in network byte order, and
// the size is that of sockaddr_in, not of the larger storage.
SocketAddress loopback(std::uint16_t port) {
  SocketAddress address;
  auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(port);
  address.size = sizeof(sockaddr_in);
  return address;
}

// A resolver that gives 127.0.0.1 on each of the ports, in order, whatever
// the name; it counts its calls.
struct FixedResolver {
  std::vector<std::uint16_t> ports;
  // Shared, because the resolver is a copied function object: a plain int would be counted up
  // inside the copy and the test would still read 0.
  std::shared_ptr<int> calls = std::make_shared<int>(0);

  // The lambda holds copies of the port list and of the counter's pointer, so it stays valid after
  // this object is gone. options_for relies on that, since it calls get() on a temporary.
  Resolver get() const {
    return [ports = ports, calls = calls](const std::string&, std::uint16_t) {
      ++*calls;
      std::vector<SocketAddress> out;
      for (std::uint16_t port : ports) out.push_back(loopback(port));
      return std::expected<std::vector<SocketAddress>, std::string>(out);
    };
  }
};

// A loopback port that nothing listens on: bound, then closed again.
std::uint16_t closed_port() {
  // The port stays 0 from the zeroed struct, so the kernel picks a free one at bind and
  // getsockname reads back which it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Leaves the other options at the service's defaults. The resolver ignores the port it is asked
// for, which is why the tests can write ":1" in their addresses.
OutboundOptions options_for(std::vector<std::uint16_t> ports) {
  OutboundOptions options;
  options.resolve = FixedResolver{std::move(ports)}.get();
  return options;
}

// Runs one whole call. Errors from connecting and reading come back as they are, since they carry
// their own prefix; "write: " is added here, as write_all leaves that to its caller. The TLS
// handshake runs on the first write, so a certificate that is refused shows up as a "write: "
// error.
std::expected<std::string, std::string> exchange(const std::string& address, const std::optional<std::string>& ca,
                                                 const OutboundOptions& options, bool allow_plain = false) {
  const auto parsed = parse_relay_address(address);
  if (!parsed) return std::unexpected(parsed.error());
  auto stream = connect_http_stream(*parsed, ca, allow_plain, options);
  if (!stream) return std::unexpected(stream.error());
  if (auto written = stream->write_all(kRequest); !written) return std::unexpected("write: " + written.error());
  return read_all_stream(*stream);
}

// The body of a whole reply, decoded when it came chunked.
std::string reply_body(const std::string& reply) {
  // The first blank line ends the head. Without one there is no body to give, and the result is
  // empty.
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return "";
  const std::string head = reply.substr(0, head_end);
  const std::string body = reply.substr(head_end + 4);
  std::string lower;
  // Header names are case-insensitive, so the search below runs on a lower-case copy. The cast to
  // unsigned char is needed because tolower is undefined for a negative char.
  for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("transfer-encoding: chunked") != std::string::npos ? dechunk_body(body) : body;
}

TEST(HttpStreamTest, PlainRequestReachesTheUpstream) {
  FakeUpstream upstream;
  ASSERT_TRUE(upstream.started());
  testing::ScriptedReply reply;
  reply.status = 201;
  reply.body = "{\"ok\":true}";
  upstream.push_reply(reply);
  // Default options mean the system resolver, so here the URL must carry the server's real port.
  const auto got = exchange("http://127.0.0.1:" + std::to_string(upstream.port()), std::nullopt, {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->starts_with("HTTP/1.1 201 ")) << *got;
  EXPECT_EQ(reply_body(*got), "{\"ok\":true}");
  const auto requests = upstream.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/x?a=1");
  EXPECT_EQ(requests[0].header("host"), "upstream");
}

TEST(HttpStreamTest, ChunkedReplyDecodes) {
  FakeUpstream upstream;
  testing::ScriptedReply reply;
  reply.chunks = std::vector<std::string>{"Wiki", "pedia", " in ", "chunks"};
  upstream.push_reply(reply);
  const auto got =
      exchange("http://localhost:" + std::to_string(upstream.port()), std::nullopt, options_for({upstream.port()}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(reply_body(*got), "Wikipedia in chunks");
}

TEST(HttpStreamTest, PlainHttpToAnotherMachineIsRefusedBeforeAnyLookup) {
  // Port 1 is there just to fill the list; what matters is the call counter.
  FixedResolver resolver{{1}};
  OutboundOptions options;
  options.resolve = resolver.get();
  // The name may well lead to this machine: only the text counts.
  for (const char* host : {"LOCALHOST", "10.0.0.5", "loopback-alias.test"}) {
    const auto got = connect_http_stream({host, 80, false}, std::nullopt, false, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), std::string("plain http to ") + host +
                               " is refused: use https, or set KORVA_ALLOW_PLAIN_RELAY=1 for a relay on your own "
                               "home network");
  }
  // A count of 0 shows that the rule is applied to the host text before the resolver is asked.
  EXPECT_EQ(*resolver.calls, 0);
  // With the flag a name that leads here is used.
  FakeUpstream upstream;
  // The same kind of name passes once plain http is allowed, and the resolver leads it to the test
  // server despite port 1.
  EXPECT_TRUE(exchange("http://loopback-alias.test:1", std::nullopt, options_for({upstream.port()}), true));
}

TEST(HttpStreamTest, TriesTheAddressesInOrder) {
  FakeUpstream upstream;
  const std::uint16_t closed = closed_port();
  // The first address refuses the connection and the second accepts it, so the single request
  // recorded below came from the second attempt.
  const auto got = exchange("http://127.0.0.1:1", std::nullopt, options_for({closed, upstream.port()}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(upstream.requests().size(), 1u);

  // Built from the error code, so the test does not depend on the wording of the system's message.
  const std::string refused = "connect: " + std::error_code(ECONNREFUSED, std::system_category()).message();
  const auto both = exchange("http://127.0.0.1:1", std::nullopt, options_for({closed, closed_port()}));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), refused);

  // The error names the last attempt: a timed-out attempt (a listener whose
  // queue is full drops new connections) before a refused one, and after.
  const int full = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(full, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The smallest queue, and nothing here ever calls accept, so a connection that completes stays
  // in it.
  ASSERT_EQ(::listen(full, 0), 0);
  ASSERT_EQ(::getsockname(full, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::uint16_t stalled = ntohs(address.sin_port);
  std::vector<int> fillers;
  // The sockets are non-blocking so that a connect which gets no answer returns at once instead of
  // stalling the test.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // Kept open until both attempts below are done; closing them earlier could make room in the
    // queue.
    fillers.push_back(fd);
  }
  // The refused port comes first and the stalled one last, so the time-out is the error to expect.
  // The shorter limit of 300 ms replaces the default 3 s to keep the wait small.
  OutboundOptions quick = options_for({closed, stalled});
  quick.connect_timeout = 300ms;
  const auto timed_out = exchange("http://127.0.0.1:1", std::nullopt, quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "connect: " + std::error_code(ETIMEDOUT, std::system_category()).message());
  // The same two ports the other way round: the time-out comes first, and the refusal that follows
  // it is what the caller sees.
  quick.resolve = FixedResolver{{stalled, closed}}.get();
  const auto refused_last = exchange("http://127.0.0.1:1", std::nullopt, quick);
  ASSERT_FALSE(refused_last);
  EXPECT_EQ(refused_last.error(), refused);
  for (int fd : fillers) ::close(fd);
  ::close(full);
}

TEST(HttpStreamTest, ResolverFailures) {
  OutboundOptions options;
  // A resolver's own text reaches the caller behind "address: ".
  options.resolve = [](const std::string&, std::uint16_t) {
    return std::expected<std::vector<SocketAddress>, std::string>(std::unexpected(std::string("no such host")));
  };
  auto got = connect_http_stream({"localhost", 80, false}, std::nullopt, false, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "address: no such host");
  // A lookup that succeeds with an empty list is a failure too, with a text of its own, because
  // there is nothing to connect to.
  options.resolve = FixedResolver{{}}.get();
  got = connect_http_stream({"localhost", 80, false}, std::nullopt, false, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "address: none");
}

TEST(HttpStreamTest, SystemResolverFindsLoopbackLiterals) {
  FakeUpstream upstream;
  const auto got = exchange("http://127.0.0.1:" + std::to_string(upstream.port()), std::nullopt, {});
  ASSERT_TRUE(got) << got.error();
  // Nothing is connected here: the port is just carried into each result, in network byte order,
  // so it has to be converted before the comparison.
  const auto addresses = system_resolve("127.0.0.1", 8443);
  ASSERT_TRUE(addresses);
  ASSERT_FALSE(addresses->empty());
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&addresses->front().storage)->sin_port), 8443);
}

// Each test gets a fixture of its own and with it a fresh CA. The order of the fields matters:
// ca_pem is initialised from ca, which must therefore be declared first.
struct TlsFixture : ::testing::Test {
  TestCa ca;
  std::string ca_pem = ca.cert_pem();
};

TEST_F(TlsFixture, HttpsWithTheExtraCaByNameAndByAddress) {
  FakeUpstream upstream(ca.issue_localhost());
  ASSERT_TRUE(upstream.started());
  upstream.set_responder([](const testing::RecordedRequest& request) {
    testing::ScriptedReply reply;
    reply.body = "seen " + request.target;
    return reply;
  });
  // The certificate has to cover both forms of the host, as each one is checked against what the
  // caller wrote.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const auto got = exchange(std::string("https://") + host + ":1", ca_pem, options_for({upstream.port()}));
    ASSERT_TRUE(got) << host << ": " << got.error();
    EXPECT_EQ(reply_body(*got), "seen /v1/x?a=1") << host;
  }
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(TlsFixture, TheServerNameIsSentForNamesOnly) {
  // Names both the host name and the address, so both calls pass the certificate check and differ
  // in the server name they send.
  auto context = testing::tls_server_context(ca.issue({"localhost"}, {"127.0.0.1"}));
  auto seen = std::make_shared<std::vector<std::string>>();
  // The unary plus turns the lambda into the plain function pointer the library wants. It can
  // capture nothing, so the list comes in through the argument set below.
  SSL_CTX_set_tlsext_servername_callback(
      context.get(), +[](SSL* ssl, int*, void* arg) {
        const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        // Null means the client sent no server name. That is right for an address, since the TLS
        // extension carries DNS names and not literal addresses.
        static_cast<std::vector<std::string>*>(arg)->push_back(name != nullptr ? name : "(none)");
        return SSL_TLSEXT_ERR_OK;
      });
  // The library keeps this raw pointer without owning the list. The list is declared before the
  // peer and so is destroyed after it.
  SSL_CTX_set_tlsext_servername_arg(context.get(), seen.get());
  PeerScript script;
  script.tls = context;
  script.steps = {{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"}};
  RawHttpPeer peer(script);
  ASSERT_TRUE(exchange("https://127.0.0.1:1", ca_pem, options_for({peer.port()})));
  ASSERT_TRUE(exchange("https://localhost:1", ca_pem, options_for({peer.port()})));
  ASSERT_EQ(*seen, (std::vector<std::string>{"(none)", "localhost"}));
  // The request arrived whole and in order, as sent.
  ASSERT_EQ(peer.requests().size(), 2u);
  EXPECT_EQ(peer.requests()[0], kRequest);
}

TEST_F(TlsFixture, TheCertificateMustMatchTheNameOrAddress) {
  FakeUpstream upstream(ca.issue({"other.example"}, {"127.0.0.2"}));
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const auto got = exchange(std::string("https://") + host + ":1", ca_pem, options_for({upstream.port()}));
    ASSERT_FALSE(got) << host;
    EXPECT_TRUE(got.error().starts_with("write: certificate verify failed")) << got.error();
  }
  // The handshake fails before any request bytes are sent, so the server has recorded nothing.
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(TlsFixture, OnlyTheBuiltInRootsWithoutExtraCa) {
  FakeUpstream upstream(ca.issue_localhost());
  // An absent extra CA and an empty text are both accepted as "no extra trust"; neither is an
  // error at connect.
  for (const std::optional<std::string>& extra : {std::optional<std::string>(), std::optional<std::string>("")}) {
    const auto got = exchange("https://localhost:1", extra, options_for({upstream.port()}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("write: certificate verify failed")) << got.error();
  }
  // Another CA's certificate does not help either.
  const auto other = exchange("https://localhost:1", TestCa().cert_pem(), options_for({upstream.port()}));
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().starts_with("write: certificate verify failed")) << other.error();
}

TEST_F(TlsFixture, ExtraCaText) {
  FakeUpstream upstream(ca.issue_localhost());
  const OutboundOptions options = options_for({upstream.port()});
  // A key section first is skipped; the certificate after it counts.
  EXPECT_TRUE(exchange("https://localhost:1", ca.key_pem() + ca_pem, options));
  // Text outside the sections is passed over, and the sections add up: the unrelated CA that comes
  // first does not keep the second from being trusted.
  EXPECT_TRUE(exchange("https://localhost:1", "comment line\n" + TestCa().cert_pem() + ca_pem, options));

  // Cut just before the end marker, which leaves a section that opens and never closes.
  const auto cert_begin = ca_pem.substr(0, ca_pem.find("-----END"));
  // The second case has a complete certificate in front, and the text is still refused as a whole.
  // In the third, the "*" is outside the base64 alphabet.
  const std::pair<std::string, std::string> broken[] = {
      {cert_begin, "CA file: section end \"-----END CERTIFICATE-----\" missing"},
      {ca_pem + cert_begin, "CA file: section end \"-----END CERTIFICATE-----\" missing"},
      {"-----BEGIN CERTIFICATE-----\nA*AA\n-----END CERTIFICATE-----\n",
       "CA file: section \"CERTIFICATE\" is not valid base64"},
  };
  // Calls the connect function directly: broken CA text is reported there, with no write and no
  // handshake needed.
  for (const auto& [text, want] : broken) {
    auto got = connect_http_stream({"localhost", 1, true}, text, false, options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), want);
  }
  // A certificate section that holds no certificate is refused with the
  // library's words.
  auto not_a_cert = connect_http_stream(
      {"localhost", 1, true}, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", false, options);
  // "AAAA" is valid base64 for three zero bytes, so the decoding passes and it is the parsing as a
  // certificate that fails.
  ASSERT_FALSE(not_a_cert);
  EXPECT_TRUE(not_a_cert.error().starts_with("CA file: ")) << not_a_cert.error();
  // The prefix "CA file: " is 9 characters long, so a longer text shows that the library's reason
  // follows it.
  EXPECT_GT(not_a_cert.error().size(), 9u);
}

TEST_F(TlsFixture, WithoutTheRootsBundleEveryTlsCallFails) {
  FakeUpstream upstream(ca.issue_localhost());
  OutboundOptions options = options_for({upstream.port()});
  testing::TempDir dir;
  // The directory exists but the file is never written, so loading the roots fails.
  options.roots_file = dir / "missing.crt";
  // A good extra CA does not make up for the missing bundle: the extra roots add to the built-in
  // ones and do not replace them.
  auto got = connect_http_stream({"localhost", 1, true}, ca_pem, false, options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("tls: ")) << got.error();
  // More than the 5 characters of "tls: ", so a reason follows the prefix.
  EXPECT_GT(got.error().size(), 5u);
  // Plain http does not need it.
  EXPECT_TRUE(connect_http_stream({"localhost", 1, false}, std::nullopt, false, options));
}

TEST_F(TlsFixture, TheBuiltInRootsAreTheMachinesBundle) {
  // The machine's bundle loads, whatever SSL_CERT_FILE says.
  testing::TempDir dir;
  testing::write_file(dir / "bad.pem", "not a bundle");
  testing::EnvGuard cert_file("SSL_CERT_FILE", (dir / "bad.pem").string());
  testing::EnvGuard cert_dir("SSL_CERT_DIR", dir.path().string());
  PeerScript script;
  script.tls = testing::tls_server_context(ca.issue_localhost());
  script.steps = {{"HTTP/1.1 200 OK\r\n\r\n"}};
  RawHttpPeer peer(script);
  // Succeeds although both variables point at places without usable roots, so the bundle was not
  // looked up through them.
  EXPECT_TRUE(exchange("https://localhost:1", ca_pem, options_for({peer.port()})));
  // And a CA named only by SSL_CERT_FILE is not trusted.
  testing::EnvGuard trust_ca("SSL_CERT_FILE", ca.write_cert(dir / "ca.pem").string());
  // This time the variable names the very CA that signed the server's certificate, and no extra CA
  // is passed. Success here would mean that the environment can add roots.
  const auto got = exchange("https://localhost:1", std::nullopt, options_for({peer.port()}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("write: certificate verify failed")) << got.error();
}

TEST_F(TlsFixture, ARenewedRootsFileIsTakenUp) {
  // The roots are kept between calls; a bundle that changes on disk is read
  // again, whichever way it changed.
  FakeUpstream upstream(ca.issue_localhost());
  OutboundOptions options = options_for({upstream.port()});
  testing::TempDir dir;
  options.roots_file = dir / "roots.pem";
  const std::string other = TestCa().cert_pem();
  // Pairs of file content and whether the server is then trusted. Writing the same content twice
  // covers the kept roots, the change to ca_pem covers a root that is added, and the last step
  // covers one that is taken away, which must end the trust even after successful calls.
  const std::pair<std::string, bool> steps[] = {
      {other, false}, {other, false}, {"# renewed\n" + ca_pem, true}, {"# renewed\n" + ca_pem, true}, {other, false}};
  for (const auto& [roots, trusted] : steps) {
    testing::write_file(options.roots_file, roots);
    const auto got = exchange("https://localhost:1", std::nullopt, options);
    EXPECT_EQ(got.has_value(), trusted) << (got ? *got : got.error());
  }
}

// One exchange that also tells whether the handshake resumed a kept
// session.
struct Resumable {
  std::expected<std::string, std::string> reply;
  // Stays false when the call fails before the reply is read.
  bool resumed = false;
};

// Takes the same steps as exchange, but keeps hold of the stream so that it can be asked about its
// handshake afterwards.
Resumable resumable_exchange(const std::string& address, const std::optional<std::string>& ca,
                             const OutboundOptions& options) {
  const auto parsed = parse_relay_address(address);
  if (!parsed) return {std::unexpected(parsed.error())};
  auto stream = connect_http_stream(*parsed, ca, false, options);
  if (!stream) return {std::unexpected(stream.error())};
  if (auto written = stream->write_all(kRequest); !written) return {std::unexpected("write: " + written.error())};
  // Reading to the end matters for the next call as well: in TLS 1.3 a server sends its session
  // tickets after the handshake, so they arrive along with the reply.
  auto reply = read_all_stream(*stream);
  return {std::move(reply), stream->resumed()};
}

TEST_F(TlsFixture, ALaterConnectionToTheSameServerResumesItsSession) {
  FakeUpstream upstream(ca.issue_localhost());
  const OutboundOptions options = options_for({upstream.port()});
  for (const char* host : {"localhost", "127.0.0.1"}) {
    const std::string address = std::string("https://") + host + ":1";
    const Resumable first = resumable_exchange(address, ca_pem, options);
    ASSERT_TRUE(first.reply) << first.reply.error();
    EXPECT_FALSE(first.resumed) << host;
    // Repeated so that a resumed connection is shown to leave a usable session for the one after
    // it.
    for (int i = 0; i < 3; ++i) {
      const Resumable next = resumable_exchange(address, ca_pem, options);
      ASSERT_TRUE(next.reply) << next.reply.error();
      EXPECT_TRUE(next.resumed) << host << " " << i;
    }
  }
  // Two hosts with one full and three resumed calls each: 2 * (1 + 3) = 8.
  EXPECT_EQ(upstream.requests().size(), 8u);
}

TEST_F(TlsFixture, AKeptSessionNeverStandsInForTheCertificateCheck) {
  // A server whose certificate names only "localhost", reached by that
  // name first: its session must not carry a call to 127.0.0.1, which the
  // certificate does not name, through the same server.
  FakeUpstream upstream(ca.issue({"localhost"}, {}));
  const OutboundOptions options = options_for({upstream.port()});
  ASSERT_TRUE(resumable_exchange("https://localhost:1", ca_pem, options).reply);
  // Makes sure that a session really is kept and used. Without this, the refusals below would
  // prove nothing about sessions.
  ASSERT_TRUE(resumable_exchange("https://localhost:1", ca_pem, options).resumed);
  const Resumable by_address = resumable_exchange("https://127.0.0.1:1", ca_pem, options);
  ASSERT_FALSE(by_address.reply);
  EXPECT_TRUE(by_address.reply.error().starts_with("write: certificate verify failed")) << by_address.reply.error();

  // Nor through other trust: with another CA's certificate only, the same
  // server is not trusted, kept session or not.
  const Resumable other_roots = resumable_exchange("https://localhost:1", TestCa().cert_pem(), options);
  ASSERT_FALSE(other_roots.reply);
  EXPECT_TRUE(other_roots.reply.error().starts_with("write: certificate verify failed")) << other_roots.reply.error();
  // The two calls to "localhost" under the right CA; the two refused ones stopped in the handshake
  // and sent no request.
  EXPECT_EQ(upstream.requests().size(), 2u);
}

TEST_F(TlsFixture, AHostThatIsNeitherNameNorAddress) {
  FakeUpstream upstream(ca.issue_localhost());
  // In turn: an underscore, a leading hyphen, an empty label in the middle, an empty last label
  // after the dot, and bytes outside ASCII.
  for (const char* host : {"bad_name", "-lead", "a..b", "x.", "caf\xc3\xa9"}) {
    auto got = connect_http_stream({host, 1, true}, ca_pem, false, options_for({upstream.port()}));
    ASSERT_FALSE(got) << host;
    // The name is refused while connecting, so the text has no "write: " before it as a
    // certificate failure would.
    EXPECT_EQ(got.error(), "name: invalid dns name") << host;
  }
}

TEST(DnsNameTest, Rfc1123Labels) {
  // "1.2.3.a" is the edge of the digits rule: labels of digits alone are fine as long as the last
  // one has something else in it.
  for (const char* name :
       {"localhost", "a", "relay.example.com", "xn--caf-dma.example", "a-b.c-d", "0a", "1.2.3.a", "UPPER.Case"}) {
    EXPECT_TRUE(is_valid_dns_name(name)) << name;
  }
  // One character over the limit of 63; the last check of this test takes exactly 63.
  const std::string long_label(64, 'a');
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefgh.";
  // The loop adds 9 characters at a time and stops at 261. The first 252 are 28 whole labels, each
  // with its dot, so adding "aa" gives 254 characters in valid labels. That is one over 253, and
  // the total length is the one rule broken.
  long_name = long_name.substr(0, 252) + "aa";
  for (const std::string& name :
       {std::string(""), std::string("under_score"), std::string("-a"), std::string("a-"), std::string("a..b"),
        std::string(".a"), std::string("a."), long_label, std::string("127.0.0.1"), std::string("1.2.3.4"),
        std::string("::1"), std::string("a b"), long_name}) {
    EXPECT_FALSE(is_valid_dns_name(name)) << name;
  }
  EXPECT_TRUE(is_valid_dns_name(std::string(63, 'a')));
}

TEST_F(TlsFixture, ACloseWithoutCloseNotifyEndsAReplyThatBegan) {
  PeerScript script;
  script.tls = testing::tls_server_context(ca.issue_localhost());
  // There is no Content-Length, so nothing but the close marks the end of this reply.
  script.steps = {{"HTTP/1.1 200 OK\r\n\r\npartial"}};
  RawHttpPeer peer(script);
  const auto got = exchange("https://localhost:1", ca_pem, options_for({peer.port()}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "HTTP/1.1 200 OK\r\n\r\npartial");

  // Before any byte it is a failure.
  PeerScript silent;
  // Uses the same TLS context but has no steps, so the peer closes without sending any reply.
  silent.tls = script.tls;
  RawHttpPeer quiet(silent);
  const auto nothing = exchange("https://localhost:1", ca_pem, options_for({quiet.port()}));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(nothing.error().starts_with("read: ")) << nothing.error();
}

// The client reads whatever has arrived at once, so many TLS records may
// come in with one read: none of them may be lost or reordered, whether
// the server ends with its close notification (the HTTP library) or
// without it (the raw peer).
TEST_F(TlsFixture, AReplyOfManyRecordsArrivesWholeAndInOrder) {
  std::vector<std::string> pieces;
  std::string body;
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 4783 letters, so the pieces differ in length. The letters repeat
    // after 26 pieces; the number at the end still tells piece 0 from piece 26, so a swap would
    // show.
    pieces.push_back(std::string(1000 + 97 * i, static_cast<char>('a' + i % 26)) + std::to_string(i));
    body += pieces.back();
  }

  PeerScript script;
  script.tls = testing::tls_server_context(ca.issue_localhost());
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  script.steps.push_back({head});
  // Each piece is a step of its own, so that the peer sends them one after another and not as one
  // block.
  for (const std::string& piece : pieces) script.steps.push_back({piece});
  RawHttpPeer peer(script);
  auto got = exchange("https://localhost:1", ca_pem, options_for({peer.port()}));
  ASSERT_TRUE(got) << got.error();
  // The raw peer's reply is compared with its head included, byte for byte.
  EXPECT_EQ(*got, head + body);

  FakeUpstream upstream(ca.issue_localhost());
  testing::ScriptedReply chunked;
  chunked.chunks = pieces;
  upstream.push_reply(chunked);
  testing::ScriptedReply whole;
  whole.body = body;
  upstream.push_reply(whole);
  // The replies are served in the order they were pushed: the chunked one, then the whole one.
  // reply_body brings both to the same text.
  for (int i = 0; i < 2; ++i) {
    got = exchange("https://localhost:1", ca_pem, options_for({upstream.port()}));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(reply_body(*got), body) << i;
  }
}

TEST_F(TlsFixture, AResetBeforeAnyByteIsAReadFailure) {
  // The expected text is the system's for both transports: a reset under TLS is reported like one
  // on plain TCP.
  const std::string reset = "read: " + std::error_code(ECONNRESET, std::system_category()).message();
  PeerScript plain;
  plain.reset_before_reply = true;
  RawHttpPeer peer(plain);
  auto got = exchange("http://127.0.0.1:1", std::nullopt, options_for({peer.port()}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reset);

  PeerScript tls = plain;
  tls.tls = testing::tls_server_context(ca.issue_localhost());
  RawHttpPeer tls_peer(tls);
  got = exchange("https://localhost:1", ca_pem, options_for({tls_peer.port()}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), reset);
  // The request did arrive, so the handshake and the write had succeeded and the failure belongs
  // to the read.
  EXPECT_EQ(tls_peer.requests().size(), 1u);
}

TEST_F(TlsFixture, AReadWaitsAtMostTheReadTimeOut) {
  PeerScript script;
  script.hold_open = true;
  RawHttpPeer peer(script);
  OutboundOptions options = options_for({peer.port()});
  // Far below the 60 s allowed for the whole call, so it is this limit that ends the wait.
  options.read_timeout = 200ms;
  // On Linux, a blocking read whose socket time-out runs out fails with EAGAIN, so its message is
  // what the caller sees.
  const std::string timed_out = "read: " + std::error_code(EAGAIN, std::system_category()).message();
  auto got = exchange("http://127.0.0.1:1", std::nullopt, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), timed_out);

  script.tls = testing::tls_server_context(ca.issue_localhost());
  RawHttpPeer tls_peer(script);
  options.resolve = FixedResolver{{tls_peer.port()}}.get();
  got = exchange("https://localhost:1", ca_pem, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), timed_out);
}

TEST(HttpStreamBoundsTest, ATricklingPeerRunsOutOfTime) {
  PeerScript script;
  // One byte every 20 ms, over and over: each read gets something long before its own limit of
  // 1000 ms, so that limit cannot end the call. After 300 ms, with some 15 bytes read, the total
  // time does.
  script.steps = {{"x", 20ms}};
  script.repeat = true;
  RawHttpPeer peer(script);
  OutboundOptions options = options_for({peer.port()});
  options.read_timeout = 1000ms;
  options.total_time = 300ms;
  const auto got = exchange("http://127.0.0.1:1", std::nullopt, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "read: no complete reply within 300 ms");
  // Pins the default, so that changing it has to be a deliberate step.
  EXPECT_EQ(OutboundOptions{}.total_time, 60s);
}

TEST(HttpStreamBoundsTest, AReplyOverTheLimitIsRefused) {
  PeerScript script;
  script.steps = {{std::string(5000, 'a')}, {std::string(5000, 'b')}};
  RawHttpPeer peer(script);
  OutboundOptions options = options_for({peer.port()});
  // Two pieces of 5000 bytes make exactly the limit, which is still accepted; with 9999 below, the
  // same reply is one byte too long and is refused whole.
  options.max_reply_bytes = 10000;
  auto got = exchange("http://127.0.0.1:1", std::nullopt, options);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 10000u);
  options.max_reply_bytes = 9999;
  got = exchange("http://127.0.0.1:1", std::nullopt, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "read: reply over 9999 bytes");
  // 16 * 1024 * 1024, written out so that the default is checked against a plain number.
  EXPECT_EQ(OutboundOptions{}.max_reply_bytes, 16777216u);
  EXPECT_EQ(OutboundOptions{}.connect_timeout, 3s);
  EXPECT_EQ(OutboundOptions{}.read_timeout, 8s);
  EXPECT_EQ(OutboundOptions{}.write_timeout, 5s);
}

}  // namespace
}  // namespace korva
