#pragma once
// The PEM text form of keys and certificates: labelled base64 sections
// between "-----BEGIN <label>-----" and "-----END <label>-----" lines.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/codec.hpp"

namespace korva {

struct PemSection {
  std::string label;
  Bytes der;
};

// The sections of a PEM text, in order, at most `max_sections` of them (the
// reading stops there). Lines outside sections are ignored. A section whose
// end line is missing or names another label, or whose content is not
// base64, fails the whole read with a short English text that names the
// label, never the content.
std::expected<std::vector<PemSection>, std::string> read_pem_sections(std::string_view text,
                                                                      std::size_t max_sections = SIZE_MAX);

// The PEM text of one section: base64 in lines of 64 characters, each line
// ending in a line feed.
std::string pem_text(std::string_view label, std::span<const std::uint8_t> der);

}  // namespace korva
