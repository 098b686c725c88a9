#include "core/action/url_host.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korva
