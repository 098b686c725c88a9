#include "core/action/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korva {
namespace {

std::optional<std::string> round_trip(std::string_view text) {
  auto url = parse_web_url(text);
  if (!url) return std::nullopt;
  return serialise_web_url(*url);
}

struct SerialisedCase {
  std::string_view input;
  std::string_view output;
};

const SerialisedCase kSerialised[] = {
      {"HTTP://Example.COM", "http://example.com/"},
      {"https://example.com:443/a", "https://example.com/a"},
      {"http://example.com:80", "http://example.com/"},
      {"https://example.com:0443/", "https://example.com/"},
      {"http://example.com:443/", "http://example.com:443/"},
      {"http://example.com:8080", "http://example.com:8080/"},
      {"http://example.com:/x", "http://example.com/x"},
      {"http://a/b/c/./../../g", "http://a/g"},
      {"http://a/b/../../../x", "http://a/x"},
      {"http://a/b/%2e%2E/c", "http://a/c"},
      {"http://a/b/..", "http://a/"},
      {"http://a/b/./", "http://a/b/"},
      {"http://a/b/.", "http://a/b/"},
      {"http://a//b", "http://a//b"},
      {"http://a?x=1", "http://a/?x=1"},
      {"http://a/?", "http://a/?"},
      {"http://example.com/a b", "http://example.com/a%20b"},
      {"http://example.com/\xc3\xa4{x}^", "http://example.com/%C3%A4%7Bx%7D%5E"},
      {"http://example.com/?q=a b'c\"", "http://example.com/?q=a%20b%27c%22"},
      {"http://example.com/%7e/%41", "http://example.com/%7e/%41"},  // escapes are kept as written
      {"http://m\xc3\xbc" "nchen.de/", "http://xn--mnchen-3ya.de/"},
      {"http://fa\xc3\x9f.de/", "http://xn--fa-hia.de/"},  // non-transitional: not "fass"
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://ex%41mple.com/", "http://example.com/"},
      {"http://user:pa ss@Host.com/", "http://user:pa%20ss@host.com/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://a:b@c:d@host/", "http://a:b%40c%3Ad@host/"},
      {"http://@host/", "http://host/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://192.168.000.001/", "http://192.168.0.1/"},
      {"http://3232235521/", "http://192.168.0.1/"},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"http:example.com/a", "http://example.com/a"},
      {"  http://exam\tple.com/a\n ", "http://example.com/a"},
      {"https://example.com/p#frag ment", "https://example.com/p#frag%20ment"},
};

TEST(WebUrl, Serialisation) {
  for (const auto& c : kSerialised) EXPECT_EQ(round_trip(c.input), std::string(c.output)) << c.input;
}

const std::string_view kRefused[] = {
      "ftp://example.com/",
      "mailto:someone@example.com",
      "example.com",
      "http://",
      "http://:80/",
      "http://user@/",
      "http://example.com:99999/",
      "http://example.com:8a/",
      "http://exa mple.com/",
      "http://exa%20mple.com/",
      "http://exa<mple.com/",
      "http://1.2.3.256/",
      "http://1.2.3.4.5/",
      "http://0x100.1.1.1/",
      "http://[::1/",
      "http://[1:2:3:4:5:6:7:8:9]/",
      "http://[::1::2]/",
      "http://xn--zz.com/",
      "http://x\xe2\x80\x8d.com/",  // a joiner where IDNA forbids it
};

TEST(WebUrl, Refusals) {
  for (std::string_view c : kRefused) EXPECT_EQ(round_trip(c), std::nullopt) << c;
}

// The host read alone is the whole reading's host, and is refused where
// the whole reading is, a bad port after the host included.
TEST(WebUrl, HostAloneIsTheHostOfTheWholeReading) {
  std::vector<std::string_view> inputs;
  for (const auto& c : kSerialised) inputs.push_back(c.input);
  inputs.insert(inputs.end(), std::begin(kRefused), std::end(kRefused));
  for (std::string_view extra : {"http://example.com:65536/a/../b", "http://example.com:/..%2e/?#", "https://h:1/x y#z"}) {
    inputs.push_back(extra);
  }
  for (std::string_view input : inputs) {
    const std::optional<WebUrl> whole = parse_web_url(input);
    EXPECT_EQ(web_url_host(input), whole ? std::optional<std::string>(whole->host) : std::nullopt) << input;
  }
}

// A plain lower-case host name is taken as it is written; every name is
// read the same as its percent-escaped spelling, which goes through the
// whole reading (decoding, IDNA, the IPv4 rules).
TEST(WebUrl, PlainHostNamesReadAsTheWholeReadingReadsThem) {
  const auto escaped = [](std::string_view host) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : host) {
      const auto c = static_cast<unsigned char>(ch);
      out += {'%', kHex[c >> 4], kHex[c & 0x0f]};
    }
    return out;
  };
  const char* hosts[] = {"example.com", "a", "a-b.c-d", "-a.b-", "a..b", ".a", "a.b1", "a1.b2c", "api.github.com",
                         "1.2.3.4", "1.2.3.a", "a.1", "a.0x1", "a.0x", "a.0xg", "0x1.a", "a.08", "a.b.", "a.1.",
                         "x.xn", "xn.a", "xnxx.a", "xn-a.b", "xn--a.b", "a.xn--b", "a.bxn--c", "xn--nxasmq6b.com",
                         "localhost", "a_b.c", "a.b.c.d.e"};
  for (const char* host : hosts) {
    for (const std::string tail : {"", "/x", ":8080/x", "?q#f"}) {
      const std::string plain = std::string("https://") + host + tail;
      const std::string spelled = "https://" + escaped(host) + tail;
      EXPECT_EQ(web_url_host(plain), web_url_host(spelled)) << plain;
    }
  }
  struct Case {
    std::string_view url;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"http://api.example.com/v1", "api.example.com"},
      {"http://Api.Example.COM", "api.example.com"},
      {"http://a.b./x", "a.b."},
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://1.2.3.4", "1.2.3.4"},
      {"http://a.0x1", std::nullopt},
      {"http://example.0x", std::nullopt},
      {"http://a.1", std::nullopt},
      {"http://ex%41mple.com", "example.com"},
      {"http://[::1]:9/", "[::1]"},
      {"http://\u00e9.example", "xn--9ca.example"},
      {"http://exa\tmple.com", "example.com"},
  };
  for (const Case& c : cases) EXPECT_EQ(web_url_host(c.url), c.host) << c.url;
}

TEST(WebUrl, Parts) {
  auto url = parse_web_url("https://u:p@Sub.Example.org:8443/a/../b?x=1#top");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u");
  EXPECT_EQ(url->password, "p");
  EXPECT_EQ(url->host, "sub.example.org");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/b");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "top");
  url->fragment.reset();
  EXPECT_EQ(serialise_web_url(*url), "https://u:p@sub.example.org:8443/b?x=1");
}

TEST(WebUrl, CarriedTextIsTheDecodedUserPathAndQuery) {
  struct Case {
    std::string_view address;
    std::string_view carried;
  };
  const Case cases[] = {
      {"https://example.com", "/"},
      {"https://example.com/a%20b/c?x=1%262#frag%40", "/a b/c\nx=1&2"},
      // The query once more with "+" as a blank, as forms write it.
      {"https://example.com/?q=a+b%2Bc", "/\nq=a+b+c\nq=a b+c"},
      {"https://ann%40x.org:p%3Ass@example.com/", "ann@x.org\np:ss\n/"},
      // A lone or broken "%" stays.
      {"https://example.com/%zz%4", "/%zz%4"},
      // Not an address the parser takes: decoded whole.
      {"not%20a url+x", "not a url+x\nnot a url x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(url_carried_text(c.address), c.carried) << c.address;
}

TEST(WebUrl, PercentDecodeKeepsWhatIsNotAnEscape) {
  EXPECT_EQ(url_percent_decode("a%41%4a%4A%"), "aAJJ%");
  EXPECT_EQ(url_percent_decode("%e2%82%ac%ff"), "\xe2\x82\xac\xff");
}

}  // namespace
}  // namespace korva
