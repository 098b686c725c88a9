#include "core/action/url_host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/regex.hpp"

namespace korva {
namespace {

TEST(UrlHost, FirstAddressOnly) {
  struct Case {
    const char* text;
    const char* host;  // null: none
  };
  const Case cases[] = {
      {"curl https://Example.COM/a?b=1", "example.com"},
      {"see HTTPS://a.example/x and http://b.example", "a.example"},
      {"wget 'http://user:pw@files.example:8080/x'", "files.example"},
      {"(https://paren.example)", "paren.example"},
      // The address stops at ']', so a bracketed IPv6 host is cut short and
      // does not parse.
      {"curl http://[::1]:9/x", nullptr},
      {"no address here", nullptr},
      {"ftp://files.example", nullptr},
      {"curl https://", nullptr},
  };
  for (const Case& c : cases) {
    auto host = first_url_host(c.text);
    if (c.host == nullptr) {
      EXPECT_FALSE(host.has_value()) << c.text << " gave " << host.value_or("");
    } else {
      EXPECT_EQ(host.value_or("<none>"), c.host) << c.text;
    }
  }
  EXPECT_EQ(url_host("https://EXAMPLE.org").value_or(""), "example.org");
  EXPECT_FALSE(url_host("not a url").has_value());
}

// ASCII text is scanned for the address without the pattern search; every
// byte in every place of an address gives what the pattern gives.
TEST(UrlHost, AsciiScanAgreesWithThePattern) {
  const Regex pattern("(?i)https?://[^\\s<>\"')\\]]+");
  const auto by_pattern = [&](std::string_view text) -> std::optional<std::string> {
    if (text.find("://") == std::string_view::npos) return std::nullopt;
    auto m = pattern.find(text);
    if (!m || !m->has_value()) return std::nullopt;
    return url_host((*m)->group(text));
  };
  const char* shapes[] = {"@http://a.example/x", "http@://a.example", "https@//a.example", "x http:/@a.example",
                          "http://@", "http://a.@example/x", "hTtPs://@b.example", "@ https://c.example",
                          "http://@ https://d.example", "httpss://e.example http@//f.example"};
  for (const char* shape : shapes) {
    for (int b = 0; b < 128; ++b) {
      std::string text = shape;
      text[text.find('@')] = static_cast<char>(b);
      EXPECT_EQ(first_url_host(text), by_pattern(text)) << "byte " << b << " in " << shape;
    }
  }
  // Text that is not all ASCII is read by the pattern: its white space and
  // letter cases follow Unicode.
  for (const char* text : {"curl http\u017f://a.example", "curl http://a.example\u00a0/x", "\u00e9 https://b.example",
                           "https://\u00e9.example"}) {
    EXPECT_EQ(first_url_host(text), by_pattern(text)) << text;
  }
}

}  // namespace
}  // namespace korva
