#include "core/engine/second_key_settings.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

constexpr std::size_t kHolderNameMax = kHolderNameMaxChars;
constexpr std::size_t kHolderIdMax = 24;
constexpr std::size_t kPayeeKeyLength = 16;

bool is_control(UChar32 c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

}  // namespace

// ---- Records ------------------------------------------------------------------

ReadResult<Holder> read_holder(const Json& v) {
  Holder h;
  if (auto err = read_record(v, "struct Holder",
                             {required("id", h.id, read_string), required("name", h.name, read_string),
                              defaulted("role", h.role, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return h;
}

ReadResult<Rules> read_second_key_rules(const Json& v) {
  Rules r;
  if (auto err = read_record(v, "struct Rules",
                             {optional("pay_over", r.pay_over, read_i64), required("new_payee", r.new_payee, read_bool),
                              required("publish_or_send", r.publish_or_send, read_bool)})) {
    return std::unexpected(std::move(*err));
  }
  return r;
}

ReadResult<Settings> read_settings(const Json& v) {
  Settings s;
  if (auto err =
          read_record(v, "struct Settings",
                      {required("kind", s.kind, read_string), required("version", s.version, read_u64),
                       required("holders", s.holders, [](const Json& x) { return read_list<Holder>(x, read_holder); }),
                       required("rules", s.rules, read_second_key_rules), required("wait_secs", s.wait_secs, read_i64),
                       defaulted("currency", s.currency, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return s;
}

ReadResult<Settings> settings_from_json_text(std::string_view text) {
  return read_from_text<Settings>(text, read_settings);
}

ReadResult<Pending> read_pending(const Json& v) {
  Pending p;
  if (auto err = read_record(v, "struct Pending",
                             {required("ask_id", p.ask_id, read_string), required("rule", p.rule, read_string),
                              required("first_ts", p.first_ts, read_i64), required("deadline", p.deadline, read_i64),
                              optional("payee", p.payee, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return p;
}

Json holder_to_value(const Holder& holder) {
  return Json(Json::Object{
      {"id", Json(holder.id)},
      {"name", Json(holder.name)},
      {"role", Json(holder.role)},
  });
}

Json second_key_rules_to_value(const Rules& rules) {
  return Json(Json::Object{
      {"pay_over", rules.pay_over ? Json(*rules.pay_over) : Json(nullptr)},
      {"new_payee", Json(rules.new_payee)},
      {"publish_or_send", Json(rules.publish_or_send)},
  });
}

Json settings_to_value(const Settings& settings) {
  Json::Array holders;
  holders.reserve(settings.holders.size());
  for (const Holder& h : settings.holders) holders.push_back(holder_to_value(h));
  return Json(Json::Object{
      {"kind", Json(settings.kind)},
      {"version", Json(settings.version)},
      {"holders", Json(std::move(holders))},
      {"rules", second_key_rules_to_value(settings.rules)},
      {"wait_secs", Json(settings.wait_secs)},
      {"currency", Json(settings.currency)},
  });
}

Json pending_to_value(const Pending& pending) {
  return Json(Json::Object{
      {"ask_id", Json(pending.ask_id)},
      {"rule", Json(pending.rule)},
      {"first_ts", Json(pending.first_ts)},
      {"deadline", Json(pending.deadline)},
      {"payee", pending.payee ? Json(*pending.payee) : Json(nullptr)},
  });
}

// ---- Holders ------------------------------------------------------------------

std::string clean_holder_name(std::string_view name) {
  const std::string text = utf8_lossy(name);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());

  std::string kept;
  kept.reserve(text.size());
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!is_control(c)) kept.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }

  const std::string_view trimmed = trim_white_space(kept);
  const auto* tb = reinterpret_cast<const std::uint8_t*>(trimmed.data());
  const auto tlen = static_cast<std::int32_t>(trimmed.size());
  std::int32_t end = 0;
  for (std::size_t count = 0; count < kHolderNameMax && end < tlen; ++count) U8_FWD_1(tb, end, tlen);
  return std::string(trimmed.substr(0, static_cast<std::size_t>(end)));
}

bool holder_name_fits(std::string_view name) {
  // The cleaned text always ends on a whole character, so the name is cut
  // exactly when its cleaned text is shorter than the same text uncut: the
  // controls dropped and the ends trimmed.
  const std::string text = utf8_lossy(name);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::string kept;
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (!is_control(c)) kept.append(text, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
  }
  return clean_holder_name(name).size() == trim_white_space(kept).size();
}

bool valid_holder_id(std::string_view id) {
  if (id.empty() || id.size() > kHolderIdMax) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

// ---- Versions -----------------------------------------------------------------

std::optional<std::uint64_t> last_logged_second_key_version(std::span<const LogEntry> entries) {
  std::optional<std::uint64_t> highest;
  for (const LogEntry& entry : entries) {
    if (entry.kind != kSecondKeyLogKind) continue;
    auto body = parse_json(entry.body);
    if (!body || json_str_ref(*body, "step") != kSecondKeyStepSettings) continue;
    const Json* version = body->find("version");
    if (!version || version->type() != Json::Type::Uint) continue;
    highest = std::max(highest.value_or(0), version->as_uint());
  }
  return highest;
}

std::optional<std::uint64_t> last_logged_second_key_version(SqliteDb& ledger) {
  std::optional<std::uint64_t> highest;
  auto read = for_each_log_entry_of_kind(ledger, kSecondKeyLogKind, [&](const LogEntry& entry) {
    const std::optional<std::uint64_t> one = last_logged_second_key_version(std::span<const LogEntry>(&entry, 1));
    if (one) highest = std::max(highest.value_or(0), *one);
  });
  if (!read) return std::nullopt;
  return highest;
}

std::uint64_t next_second_key_version(const Settings* current, SqliteDb& ledger) {
  const std::uint64_t held = current ? current->version : 0;
  const std::uint64_t logged = last_logged_second_key_version(ledger).value_or(0);
  return std::max(held, logged) + 1;
}

std::expected<SignedDoc, IoError> save_second_key_settings(const Settings& settings,
                                                           const std::filesystem::path& data_folder,
                                                           const OwnerKey& key) {
  SignedDoc doc = sign_canonical(key, canonical_json(settings_to_value(settings)));
  auto written = write_file_atomic(data_folder / kSecondKeySettingsFile, signed_doc_write_compact(doc));
  if (!written) return std::unexpected(written.error());
  return doc;
}

// ---- Payees and the ledger ----------------------------------------------------

std::string payee_hash(std::string_view payee) {
  std::string text(kPayeeHashLabel);
  text += '|';
  for (char c : trim_white_space(payee)) text += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return sha256_hex(text).substr(0, kPayeeKeyLength);
}

void log_second_key_event(SqliteDb& ledger, const std::filesystem::path& data_dir, const Json& body,
                          std::int64_t ts) {
  (void)append_log_entry_or_log(ledger, data_dir, kSecondKeyLogKind, body, ts);
}

}  // namespace korva
