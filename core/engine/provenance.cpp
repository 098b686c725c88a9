/*
 * Words a value's origin as a sentence by switching on its kind, and separately packs the same
 * origin into a record that keeps the receipt for every kind and the source as it was given, not
 * reworded.
 */
#include "core/engine/provenance.hpp"

namespace korva {
namespace {

std::string untrusted_source_phrase(const std::string& source) {
  constexpr std::string_view kMessage = "message:";
  // The prefix is cut off and the rest shown: "message:alice" ends in "(alice)".
  if (std::string_view(source).starts_with(kMessage)) {
    return "a message from someone else (" + source.substr(kMessage.size()) + ")";
  }
  // Exact, case-sensitive matches: "Web" or "web " falls to the last line and is quoted as a tool
  // result.
  if (source == "web") return "a web page";
  if (source == "file") return "a file";
  if (source == "shell") return "a command's output";
  return "a tool result (" + source + ")";
}

std::string receipt_suffix(std::optional<std::int64_t> receipt) {
  // Presence decides, not the value, so receipt 0 still prints " (read #0)".
  return receipt ? " (read #" + std::to_string(*receipt) + ")" : std::string();
}

}  // namespace

std::string provenance_sentence(const Origin& origin, std::optional<std::int64_t> receipt) {
  switch (origin.kind) {
    case OriginKind::User: return "you typed it";
    case OriginKind::Rule: return "it is in your rules";
    case OriginKind::Mandate: return "it is in this task's grant";
    case OriginKind::Answer: return "you approved it before";
    case OriginKind::Untrusted:
      return "it first appeared in " + untrusted_source_phrase(origin.source) + receipt_suffix(receipt);
    case OriginKind::Sensitive:
      return "it comes from private content (" + origin.source + ")" + receipt_suffix(receipt);
    case OriginKind::Unknown: break;
  }
  return "Korva has not seen it anywhere before";
}

Provenance provenance_record(std::string_view value, const Origin& origin, std::optional<std::int64_t> receipt) {
  return Provenance{std::string(value), std::string(origin_kind_name(origin.kind)),
                    origin.has_source() ? origin.source : std::string(), receipt};
}

}  // namespace korva
