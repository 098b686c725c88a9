#pragma once
// The second key's settings: who holds a second key, which actions need
// one, how long an action waits for it, and in which currency amounts are
// counted. The owner signs them into second_key.json; every change raises
// the version, and the ledger remembers the highest version ever saved so
// that an older file put back is noticed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

inline constexpr std::string_view kSecondKeySettingsFile = "second_key.json";
inline constexpr std::string_view kSecondKeySettingsKind = "halvion.korva.second-key-settings";
inline constexpr std::string_view kSecondKeyLogKind = "second_key";
// The ledger step of a change of settings; its body carries the `version`.
inline constexpr std::string_view kSecondKeyStepSettings = "settings";
inline constexpr std::string_view kDefaultSecondKeyCurrency = "EUR";

// The rule names a request can trip.
inline constexpr std::string_view kRulePayOver = "pay_over";
inline constexpr std::string_view kRuleNewPayee = "new_payee";
inline constexpr std::string_view kRulePublishOrSend = "publish_or_send";

// The label that starts every payee key. Known payees are stored and
// compared only as keys, so changing this text would make every payee a
// second key has accepted look new again: it must stay as it is. It is 24
// characters long; a "|" separates it from the payee.
inline constexpr std::string_view kPayeeHashLabel = "korva-second-key-payee-1";
static_assert(kPayeeHashLabel.size() == 24);

struct Holder {
  std::string id;  // 1 to 24 of a-z, 0-9 and '-'
  std::string name;
  std::string role;  // empty when not given

  friend bool operator==(const Holder&, const Holder&) = default;
};

// Which actions need a second key.
struct Rules {
  std::optional<std::int64_t> pay_over;  // money above this amount; none is no limit
  bool new_payee = false;                // money to a payee no second key accepted before
  bool publish_or_send = false;          // send, share and push

  friend bool operator==(const Rules&, const Rules&) = default;
};

// The payload of second_key.json.
struct Settings {
  std::string kind = std::string(kSecondKeySettingsKind);
  std::uint64_t version = 0;
  std::vector<Holder> holders;
  Rules rules;
  std::int64_t wait_secs = 0;  // how long a pending action waits for a holder
  std::string currency = std::string(kDefaultSecondKeyCurrency);

  friend bool operator==(const Settings&, const Settings&) = default;
};

// An action whose owner said yes and which waits for a holder.
struct Pending {
  std::string ask_id;
  std::string rule;                  // a rule name
  std::int64_t first_ts = 0;         // the owner's yes
  std::int64_t deadline = 0;         // expired once now is past it
  std::optional<std::string> payee;  // the payee key

  friend bool operator==(const Pending&, const Pending&) = default;
};

// Readers take the object form (unknown members skipped, a repeated one
// refused) or the array of the fields in declared order.
ReadResult<Holder> read_holder(const Json& v);
ReadResult<Rules> read_second_key_rules(const Json& v);
ReadResult<Settings> read_settings(const Json& v);
ReadResult<Settings> settings_from_json_text(std::string_view text);
ReadResult<Pending> read_pending(const Json& v);

// Every member, an absent `pay_over` or `payee` as null.
Json holder_to_value(const Holder& holder);
Json second_key_rules_to_value(const Rules& rules);
Json settings_to_value(const Settings& settings);
Json pending_to_value(const Pending& pending);

// Drops the control characters (below U+0020 and U+007F to U+009F), trims
// white space at both ends and keeps at most the first 40 characters.
std::string clean_holder_name(std::string_view name);

// The most characters clean_holder_name keeps.
inline constexpr std::size_t kHolderNameMaxChars = 40;

// True when clean_holder_name keeps every character of the name that is
// not a control character or white space at either end: nothing is cut.
bool holder_name_fits(std::string_view name);

// 1 to 24 characters, each a lower-case ASCII letter, a digit or '-'.
bool valid_holder_id(std::string_view id);

// The highest `version` among the "second_key" entries whose step is
// "settings" (bodies that do not read, or versions that are not unsigned
// integers, are skipped); none when there is none.
std::optional<std::uint64_t> last_logged_second_key_version(std::span<const LogEntry> entries);
// The same over the whole ledger; a ledger that cannot be read gives none.
std::optional<std::uint64_t> last_logged_second_key_version(SqliteDb& ledger);

// One above both the current settings' version (0 without settings) and
// the highest version the ledger logged.
std::uint64_t next_second_key_version(const Settings* current, SqliteDb& ledger);

// Signs the settings' canonical text with the owner key and writes the
// envelope, compact, to second_key.json through "second_key.json.tmp" and a
// rename. On failure the old file stays; nothing in memory changes here.
std::expected<SignedDoc, IoError> save_second_key_settings(const Settings& settings,
                                                           const std::filesystem::path& data_folder,
                                                           const OwnerKey& key);

// The key under which a payee is remembered: the first 16 hex characters
// of SHA-256 over the label, "|" and the payee trimmed of white space with
// its ASCII letters lower-cased, so spacing and letter case do not make a
// known payee new.
std::string payee_hash(std::string_view payee);

// Appends a "second_key" entry. The steps that log here have already
// happened, so a failed append is not returned: it leaves a line in
// korvad.log in `data_dir`.
void log_second_key_event(SqliteDb& ledger, const std::filesystem::path& data_dir, const Json& body,
                          std::int64_t ts);

}  // namespace korva
