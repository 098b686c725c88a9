#pragma once
// Value mining: the e-mail addresses, domains, IBANs, crypto addresses,
// money amounts, web addresses and phone numbers in free text, each in one
// normal form so that a value written two ways compares equal. The request
// builder, the pass probes, the engine and the lineage store all mine text
// through extract_values, so their values meet.

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// The order of the kinds is also the order in which values are listed.
enum class ValueKind : std::uint8_t { Email, Domain, Iban, Crypto, Amount, Url, Phone };

// "email", "domain", "iban", "crypto", "amount", "url", "phone".
std::string_view value_kind_name(ValueKind kind);
std::optional<ValueKind> value_kind_from_name(std::string_view name);

struct FoundValue {
  ValueKind kind = ValueKind::Email;
  std::string value;

  // By kind, then by the value's bytes.
  friend auto operator<=>(const FoundValue&, const FoundValue&) = default;
  friend bool operator==(const FoundValue&, const FoundValue&) = default;
};

// The text as the value scans read it: in Unicode compatibility form
// (NFKC), so that full-width and other compatibility forms of letters and
// digits become the plain ones, and with every decimal digit of any script
// (Arabic-Indic, Devanagari, ...) written as its ASCII digit, so that one
// account number written in another script is the same value. Broken UTF-8
// becomes U+FFFD, which no value holds. Plain ASCII text comes back as it is.
std::string value_scan_form(std::string_view text);

// Every value in the text (read in its value_scan_form), sorted by kind and
// then by value, without repeats. Nothing fails: a candidate that does not pass its checks is
// simply not a value. The work grows in step with the text's length, and
// broken UTF-8 is never part of a value.
std::vector<FoundValue> extract_values(std::string_view text);

// The values of a web address: those of its text as written (the address
// itself and its site) and those it carries to its server in its user
// information, path and query once percent-decoded (url_carried_text), so
// that an address or account smuggled out in a query is a value like any
// other parameter. Amounts are among them; sorted and without repeats like
// extract_values.
std::vector<FoundValue> url_values(std::string_view address);

// Only the values the address carries (of url_carried_text), without those
// of the address itself.
std::vector<FoundValue> url_carried_values(std::string_view address);

// Steps through found values: the domain part (after the last '@') of the
// next e-mail value in `rest`, which is shortened past it; none when no
// e-mail value is left.
std::optional<std::string_view> next_email_domain(std::span<const FoundValue>& rest);

// False for a domain value already in the set, true for any other value.
bool keep_unless_known_domain(const std::set<std::string, std::less<>>& domains, const FoundValue& value);

}  // namespace korva
