#pragma once
// The broker's saved copies of documents: signed envelopes kept in
// copies.json, oldest first, and shared by the broker's connection threads
// (which add copies) and the service's main thread (retention, the history
// routes) under the store's own lock.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/signed_doc.hpp"

namespace korva {

inline constexpr std::string_view kCopiesFile = "copies.json";

struct CopyStore {
  // The owner's public key as 64 lower-case hex characters; empty when the
  // broker started without an owner key.
  std::string owner_pubkey;
  // The envelopes in the order the copies were taken, oldest first.
  std::vector<SignedDoc> docs;
  // The folder of copies.json; none keeps the store in memory only.
  std::optional<std::filesystem::path> folder;

  // Held for every look at or change of `docs`, file writes included, so a
  // copy being added waits for a prune or an export to finish. A C++ mutex
  // has no poisoned state: a thread that fails while holding it releases it
  // as the stack unwinds, so there is no "busy" state to report to callers.
  mutable std::mutex mutex;
};

// The store of `folder`'s copies.json, read whole: a JSON array of
// envelopes with only white space after it. A missing file, one that cannot
// be read and one that does not parse all give an empty list (a damaged file
// is set aside by the first save). Without a folder the store is empty and
// memory-only.
std::unique_ptr<CopyStore> open_copy_store(const std::optional<std::filesystem::path>& folder,
                                           std::string owner_pubkey);

// The envelopes of a copies.json text, or none when any part does not read.
std::optional<std::vector<SignedDoc>> copies_from_text(std::string_view text);

// The file's text: one compact array of {"payload","sig","pubkey"} objects
// with no blanks anywhere.
std::string copies_to_text(const std::vector<SignedDoc>& docs);

// Writes the whole list to copies.json; the caller holds the store's lock.
// A memory-only store does nothing and succeeds. A copies.json that is there
// but does not read is first moved aside as "copies.json.corrupt-" and the
// first 8 hex digits of its SHA-256. The file holds the person's documents,
// so it is made readable by its owner only. Failures give the operating
// system's wording; the list in memory stays as it is.
std::expected<void, std::string> save_copy_store(const CopyStore& store);

// The member `key` of a JSON object as a signed 64-bit integer; none when
// the value is no object, the member is missing, is not such an integer, or
// is given more than once. Stamps of copies and of the retention record are
// read through it.
std::optional<std::int64_t> single_int_member(const Json& object, std::string_view key);

// The integer `ts` member (signed 64-bit) of a payload that is a JSON object;
// none for any other text, a missing or non-integer `ts`, or a `ts` given
// more than once.
std::optional<std::int64_t> payload_ts(std::string_view payload);

// Whether retention keeps a copy at `cutoff` (Unix seconds): only a copy
// whose payload has an integer `ts` below the cut-off goes.
bool copy_is_kept(std::int64_t cutoff, std::string_view payload);

}  // namespace korva
