/*
 * Converts the saved copies to and from the text of copies.json and decides from a copy's payload
 * whether retention keeps it. Opening and saving judge a file with the same parser, so text that
 * opening discards is exactly the text a save moves aside. No function here locks the store's
 * mutex.
 */
#include "core/broker/copies/copy_store.hpp"

#include <utility>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/set_aside.hpp"

namespace korva {

std::optional<std::vector<SignedDoc>> copies_from_text(std::string_view text) {
  auto value = parse_json(text);
  if (!value) return std::nullopt;
  auto docs = read_list<SignedDoc>(*value, signed_doc_from_json);
  if (!docs) return std::nullopt;
  return std::move(*docs);
}

// Commas go only between envelopes, so an empty list gives "[]" and not an empty text, which would
// not parse.
std::string copies_to_text(const std::vector<SignedDoc>& docs) {
  std::string out = "[";
  for (std::size_t i = 0; i < docs.size(); ++i) {
    if (i > 0) out += ',';
    out += signed_doc_write_compact(docs[i]);
  }
  out += ']';
  return out;
}

std::unique_ptr<CopyStore> open_copy_store(const std::optional<std::filesystem::path>& folder,
                                           std::string owner_pubkey) {
  auto store = std::make_unique<CopyStore>();
  store->owner_pubkey = std::move(owner_pubkey);
  store->folder = folder;
  if (!folder) return store;
  auto text = read_private_file(*folder / kCopiesFile);
  if (!text) return store;
  if (auto docs = copies_from_text(*text)) store->docs = std::move(*docs);
  return store;
}

std::expected<void, std::string> save_copy_store(const CopyStore& store) {
  if (!store.folder) return {};
  const std::filesystem::path path = *store.folder / kCopiesFile;
  // A file that does not read may still hold copies the person wants back;
  // writing the list over it would lose them for good.
  const auto reads = [](std::string_view text) { return copies_from_text(text).has_value(); };
  // An error here ends the save before the write, so a file that could be neither read nor moved
  // aside is not replaced.
  if (auto aside = set_aside_if_unreadable(path, reads); !aside) return aside;
  if (auto written = write_secret_file_atomic(path, copies_to_text(store.docs)); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

std::optional<std::int64_t> single_int_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const Json* found = nullptr;
  // The loop runs on after a match, because only a full pass shows that the name is not repeated.
  for (const auto& [name, value] : object.as_object()) {
    if (name != key) continue;
    // A member given twice cannot be read with certainty as either value;
    // the canonical writer never writes one.
    if (found != nullptr) return std::nullopt;
    found = &value;
  }
  if (found == nullptr) return std::nullopt;
  auto n = read_i64(*found);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::int64_t> payload_ts(std::string_view payload) {
  auto value = parse_json(payload);
  if (!value) return std::nullopt;
  return single_int_member(*value, "ts");
}

bool copy_is_kept(std::int64_t cutoff, std::string_view payload) {
  const std::optional<std::int64_t> ts = payload_ts(payload);
  // With a cut-off of 1000, a stamp of 1000 stays and 999 goes.
  return !ts || *ts >= cutoff;
}

}  // namespace korva
