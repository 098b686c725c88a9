#include "core/action/domain.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace korva {
namespace {

TEST(DomainToAscii, Table) {
  struct Case {
    std::string_view input;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"EXAMPLE.com", "example.com"},
      {"ab--cd.com", "ab--cd.com"},  // ASCII names are only lower-cased
      {"foo_bar.com", "foo_bar.com"},
      {"B\xc3\x9c" "CHER.de", "xn--bcher-kva.de"},
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},  // non-transitional keeps the sharp s
      {"\xef\xbd\x85xample.com", "example.com"},  // full-width letter mapped
      {"xn--BCHER-kva.de", "xn--bcher-kva.de"},
      {"xn--zz.com", std::nullopt},  // not valid punycode
      {"x\xe2\x80\x8d.com", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(domain_to_ascii(c.input), c.output) << c.input;
}

TEST(RegistrableDomain, Table) {
  struct Case {
    std::string_view host;
    std::optional<std::string> domain;
  };
  const Case cases[] = {
      {"www.example.co.uk", "example.co.uk"},
      {"Example.COM.", "example.com"},
      {"  mail.google.com \n", "google.com"},
      {"a.b.c.example.com", "example.com"},
      {"www.B\xc3\xbc" "cher.de", "xn--bcher-kva.de"},
      {"foo.bar.invalidtld", "bar.invalidtld"},  // an unknown top-level label is a suffix of its own
      // The list's private section counts: each hosted name is its own
      // registrable domain rather than all of them being "github.io".
      {"alice.github.io", "alice.github.io"},
      {"x.alice.github.io", "alice.github.io"},
      {"github.io", std::nullopt},
      {"co.uk", std::nullopt},
      {"uk", std::nullopt},
      {"localhost", std::nullopt},
      {"192.168.1.1", std::nullopt},
      {"[::1]", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"a..co.uk", std::nullopt},
      {".example.com", std::nullopt},
      {"xn--zz.com", std::nullopt},
      {"", std::nullopt},
      {" . ", std::nullopt},
      {std::string_view("a.example.com\0.evil", 19), std::nullopt},  // never cut short at a zero byte
  };
  for (const auto& c : cases) EXPECT_EQ(registrable_domain(c.host), c.domain) << c.host;
}

TEST(RegistrableDomain, OptionalHost) {
  EXPECT_EQ(registrable_domain_opt(std::nullopt), std::nullopt);
  EXPECT_EQ(registrable_domain_opt("www.example.com"), "example.com");
}

TEST(HostIsIpAddress, Forms) {
  EXPECT_TRUE(host_is_ip_address("10.0.0.1"));
  EXPECT_TRUE(host_is_ip_address("::1"));
  EXPECT_TRUE(host_is_ip_address("[fe80::1]"));
  EXPECT_FALSE(host_is_ip_address("example.com"));
  EXPECT_FALSE(host_is_ip_address("10.0.0"));
  EXPECT_FALSE(host_is_ip_address("[]"));
}

}  // namespace
}  // namespace korva
