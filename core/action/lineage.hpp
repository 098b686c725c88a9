#pragma once
// Data lineage: where the values and sensitive texts that agents read came
// from, kept without keeping them. Each value found in a read is stored as a
// salted hash with the label of its origin; a sensitive text is also stored
// as fingerprints of its wording. Later lookups tell whether a value an
// agent is about to use came from an untrusted or sensitive place, and
// whether a text copies a sensitive one. Nothing readable is stored.
//
// The store lives in lineage.db in the data folder. A LineageStore is one
// connection and holds no lock of its own: the engine's belongs to the
// service's request thread, and the service stores reads over a second one
// (lineage_writer.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/values.hpp"
#include "core/foundation/sqlite.hpp"

namespace korva {

// Where a read's content came from. Only untrusted and sensitive origins
// carry a source text (such as "web", "file" or "message:" and a name).
enum class LineageLabel { User, Rule, Mandate, Answer, Untrusted, Sensitive };

// "user", "rule", "mandate", "answer", "untrusted", "sensitive".
std::string_view lineage_label_name(LineageLabel label);

struct LineageOrigin {
  LineageLabel label = LineageLabel::User;
  std::string source;  // ignored unless the label is untrusted or sensitive
};

struct LineageError {
  std::string message;  // the database's text, or ours for a broken salt

  const std::string& text() const { return message; }
  // `LineageError("message")`, the form the engine's opening failure shows.
  std::string debug_text() const;
};

template <class T>
using LineageResult = std::expected<T, LineageError>;

class LineageStore {
 public:
  // Opens or creates lineage.db in the data folder, creates what is missing
  // of its tables and indexes, and reads the salt, or makes one (32 random
  // bytes, stored as 64 lower-case hex digits) when there is none. A stored
  // salt that is not 64 hex digits fails the opening: it is never replaced
  // or read as something else, since a changed salt would make every stored
  // hash and fingerprint unmatchable.
  static LineageResult<LineageStore> open(const std::filesystem::path& data_dir);

  const std::array<std::uint8_t, 32>& salt() const { return salt_; }
  // The salt's first 8 bytes as a little-endian number.
  std::uint64_t fingerprint_seed() const;

  SqliteDb& db() { return db_; }

 private:
  LineageStore(SqliteDb db, const std::array<std::uint8_t, 32>& salt) : db_(std::move(db)), salt_(salt) {}
  SqliteDb db_;
  std::array<std::uint8_t, 32> salt_{};
};

inline constexpr std::size_t kFingerprintQueryChunk = 400;   // placeholders per lookup query
inline constexpr std::size_t kCopiedTextMinBytes = 40;       // shorter texts are not fingerprinted
inline constexpr std::size_t kCopiedSourceMinMatches = 3;    // distinct fingerprints for a match

// 64 lower-case hex digits: SHA-256 of the salt, the kind's name, one zero
// byte and the value.
std::string lineage_value_hash(const std::array<std::uint8_t, 32>& salt, ValueKind kind, std::string_view value);

struct LineageCounts {
  std::size_t values = 0;        // value rows stored
  std::size_t fingerprints = 0;  // fingerprint rows stored (0 unless sensitive)
};

// Records what one read brought in: a row per value found in the text (and
// the registrable domain of each URL's host), and, for a sensitive origin,
// the text's distinct fingerprints under a new document number. All in one
// transaction: the text is stored whole or not at all.
LineageResult<LineageCounts> store_lineage(LineageStore& store, std::string_view text, const LineageOrigin& origin,
                                           std::string_view agent, std::string_view session, std::int64_t ts,
                                           std::optional<std::int64_t> receipt);

struct LineageRow {
  std::string label;
  std::string source;
  std::optional<std::int64_t> receipt;
  std::int64_t ts = 0;
};

// The rows stored under a value hash, oldest first.
LineageResult<std::vector<LineageRow>> lineage_rows_for_hash(LineageStore& store, std::string_view hash);
LineageResult<std::vector<LineageRow>> lineage_rows_for_value(LineageStore& store, const FoundValue& value);

struct FingerprintMatch {
  std::uint64_t fp = 0;
  std::string source;
};

// The distinct (fingerprint, source) pairs stored for any of the given
// fingerprints, looked up at most 400 at a time.
LineageResult<std::vector<FingerprintMatch>> lineage_fingerprint_matches(LineageStore& store,
                                                                         std::span<const std::uint64_t> fps);

// The sources whose stored fingerprints the text repeats at least 3
// distinct times, in the order their first matching fingerprint appears in
// the text. Texts under 40 bytes are not looked at and give none.
LineageResult<std::vector<std::string>> lineage_copied_sources(LineageStore& store, std::string_view text);

}  // namespace korva
