#include "core/action/domain.hpp"

#include <arpa/inet.h>
#include <idn2.h>
#include <libpsl.h>

#include <cstdlib>
#include <memory>

#include "core/foundation/ascii_text.hpp"
#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}


bool has_ace_label(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' && label[2] == '-' &&
        label[3] == '-') {
      return true;
    }
    start = end + 1;
  }
  return false;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The list is loaded once and only read afterwards, which libpsl allows
// from any number of threads. Debian's packaged list is preferred; the copy
// built into the library serves when the package is missing.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* ctx = psl_latest(nullptr);
    if (ctx == nullptr) ctx = psl_builtin();
    if (ctx == nullptr) fatal("the public suffix list can be loaded");
    return ctx;
  }();
  return list;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  if (domain.empty()) return std::nullopt;
  if (is_ascii(domain) && !has_ace_label(domain)) {
    std::string out(domain);
    for (char& c : out) c = ascii_lower(c);
    return out;
  }
  if (domain.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string input(domain);
  char* output = nullptr;
  const int rc = idn2_to_ascii_8z(input.c_str(), &output, IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, decltype(&std::free)> owned(output, &std::free);
  if (rc != IDN2_OK || output == nullptr) return std::nullopt;
  std::string out(output);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool host_is_ip_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host.size() > 64) return false;
  const std::string text(host);
  unsigned char buffer[16];
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

std::optional<std::string> registrable_domain(std::string_view host) {
  while (!host.empty() && is_space(host.front())) host.remove_prefix(1);
  while (!host.empty() && (is_space(host.back()) || host.back() == '.')) host.remove_suffix(1);
  if (host.empty() || host.find('\0') != std::string_view::npos || host_is_ip_address(host)) return std::nullopt;
  auto ascii = domain_to_ascii(host);
  if (!ascii || ascii->empty() || ascii->front() == '.' || ascii->back() == '.' ||
      ascii->find("..") != std::string::npos) {
    return std::nullopt;
  }
  const char* found = psl_registrable_domain(suffix_list(), ascii->c_str());
  if (found == nullptr) return std::nullopt;
  return std::string(found);
}

std::optional<std::string> registrable_domain_opt(std::optional<std::string_view> host) {
  if (!host) return std::nullopt;
  return registrable_domain(*host);
}

}  // namespace korva
