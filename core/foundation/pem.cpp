/*
 * Converts between PEM text and DER bytes. Reading goes line by line and tracks whether a section
 * is open: a begin line opens one, the lines after it are joined, and its own end line has them
 * checked and decoded as a whole. The first bad section fails the whole call, and sections already
 * read are not returned. Writing wraps one block in the same markers.
 */
#include "core/foundation/pem.hpp"

#include <openssl/evp.h>

#include <climits>
#include <cstdint>

namespace korva {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

bool is_standard_base64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
}

}  // namespace

// Stops once max_sections are read, so faults in later text go unnoticed. Text without a begin
// line gives an empty list, not an error.
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text, std::size_t max_sections) {
  std::vector<PemSection> sections;
  bool inside = false;
  std::string label;
  std::string content;
  while (!text.empty() && sections.size() < max_sections) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = trim_line(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!inside) {
      if (line.size() >= kBegin.size() + kDashes.size() && line.starts_with(kBegin) && line.ends_with(kDashes)) {
        // For "-----BEGIN X-----" this is 17 - 11 - 5 = 1 character, "X".
        label = std::string(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
        content.clear();
        inside = true;
      }
      continue;
    }
    // A begin line inside an open section lands here too; it can never equal the end line, so
    // sections do not nest.
    if (line.starts_with(kEnd) || line.starts_with(kBegin)) {
      if (line != std::string(kEnd) + label + std::string(kDashes)) {
        return std::unexpected("section \"" + label + "\" is not closed by its own end line");
      }
      // Standard base64 only, padding allowed at the end.
      const std::size_t first_pad = content.find('=');
      // Padding is at most two characters and nothing follows it: "QQ==" passes, "Q===" does not.
      bool valid = content.size() % 4 == 0;
      for (char c : content) valid = valid && is_standard_base64(c);
      valid = valid && (first_pad == std::string::npos || content.size() - first_pad <= 2) &&
              (first_pad == std::string::npos || content.find_first_not_of('=', first_pad) == std::string::npos);
      std::optional<Bytes> der = valid ? base64_decode_any(content) : std::nullopt;
      if (!der) return std::unexpected("section \"" + label + "\" is not valid base64");
      // The label is moved away here and not read again until the next begin line sets it.
      sections.push_back({std::move(label), std::move(*der)});
      inside = false;
      continue;
    }
    content.append(line);
  }
  if (inside) return std::unexpected("section end \"-----END " + label + "-----\" missing");
  return sections;
}

std::string pem_text(std::string_view label, std::span<const std::uint8_t> der) {
  std::string out = std::string(kBegin) + std::string(label) + std::string(kDashes) + "\n";
  // Standard base64 with padding, as PEM has it.
  std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
  const int n = der.empty() ? 0
                            : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), der.data(),
                                              static_cast<int>(der.size()));
  // Drops the terminating NUL that EVP_EncodeBlock writes, for which the buffer has one extra
  // byte.
  encoded.resize(static_cast<std::size_t>(n));
  // 50 bytes encode to 68 characters, giving lines of 64 and 4; empty input gives no lines between
  // the markers.
  for (std::size_t at = 0; at < encoded.size(); at += 64) out += encoded.substr(at, 64) + "\n";
  out += std::string(kEnd) + std::string(label) + std::string(kDashes) + "\n";
  return out;
}

}  // namespace korva
