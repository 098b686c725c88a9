/*
 * Turns saved copies into signed envelopes and back, and flattens a document's JSON body into
 * plain text. A copy is signed, appended to the store's list, and later passes the checks of
 * load_saved_copy before its text is used. The same flattening gives the text that is saved and
 * the text compared after a restore, so changing it can make older copies report an inexact
 * restore.
 */
#include "core/broker/copies/saved_copy.hpp"

#include <utility>

#include "core/foundation/codec.hpp"

namespace korva {
namespace {

// Walks the elements in order and adds nothing between paragraphs or cells, so line breaks come
// only from the runs themselves.
void collect_doc_text(const Json* content, std::string& out) {
  if (content == nullptr || !content->is_array()) return;
  for (const Json& element : content->as_array()) {
    const Json* paragraph = element.find("paragraph");
    const Json* runs = paragraph != nullptr ? paragraph->find("elements") : nullptr;
    if (runs != nullptr && runs->is_array()) {
      for (const Json& run : runs->as_array()) {
        const Json* text_run = run.find("textRun");
        const Json* text = text_run != nullptr ? text_run->find("content") : nullptr;
        if (text != nullptr && text->is_string()) out += text->as_string();
      }
    }
    // Tables nest no deeper than the reader lets JSON nest, so the
    // recursion is bounded.
    const Json* table = element.find("table");
    const Json* rows = table != nullptr ? table->find("tableRows") : nullptr;
    if (rows == nullptr || !rows->is_array()) continue;
    for (const Json& row : rows->as_array()) {
      const Json* cells = row.find("tableCells");
      if (cells == nullptr || !cells->is_array()) continue;
      for (const Json& cell : cells->as_array()) collect_doc_text(cell.find("content"), out);
    }
  }
}

}  // namespace

ReadResult<SavedCopy> saved_copy_from_json(const Json& value) {
  SavedCopy copy;
  if (auto error = read_record(value, "struct SavedCopy",
                               {
                                   required("id", copy.id, read_string),
                                   required("conn", copy.conn, read_string),
                                   required("doc_id", copy.doc_id, read_string),
                                   required("revision_before", copy.revision_before, read_string),
                                   required("revision_after", copy.revision_after, read_string),
                                   required("ts", copy.ts, read_i64),
                                   required("text_sha256", copy.text_sha256, read_string),
                                   required("text", copy.text, read_string),
                               })) {
    return std::unexpected(std::move(*error));
  }
  return copy;
}

// Checks the shape alone, not the signature or the hash.
std::optional<SavedCopy> saved_copy_from_payload(std::string_view payload) {
  auto copy = read_from_text<SavedCopy>(payload, saved_copy_from_json);
  if (!copy) return std::nullopt;
  return std::move(*copy);
}

// Any changed field needs a new envelope, since the old signature covers the old text.
SignedDoc sign_saved_copy(const OwnerKey& key, const SavedCopy& copy) {
  return sign_canonical(key, saved_copy_json(copy));
}

void append_saved_copy(CopyStore& store, SignedDoc envelope) {
  store.docs.push_back(std::move(envelope));
  // New envelopes go to the end, so the front holds the oldest: at 201 one goes, and a list that
  // had 250 loses 51 at once. Erasing shifts every index, so none may be kept across an unlock.
  if (store.docs.size() > kMaxSavedCopies) {
    store.docs.erase(store.docs.begin(), store.docs.begin() + static_cast<std::ptrdiff_t>(store.docs.size() - kMaxSavedCopies));
  }
}

std::optional<SavedCopy> load_saved_copy(const SignedDoc& envelope, std::string_view owner_pubkey) {
  // check_signed_doc is not told whose key to expect, so this comparison is what ties the envelope
  // to the owner.
  if (envelope.pubkey != owner_pubkey) return std::nullopt;
  if (!check_signed_doc(envelope)) return std::nullopt;
  auto copy = saved_copy_from_payload(envelope.payload);
  if (!copy) return std::nullopt;
  if (sha256_hex(copy->text) != copy->text_sha256) return std::nullopt;
  return copy;
}

// restore_copy passes over elements without an index and takes the largest of the rest.
std::optional<std::int64_t> doc_end_index(const Json& element) {
  const Json* end = element.find("endIndex");
  if (end == nullptr) return std::nullopt;
  auto n = read_i64(*end);
  if (!n) return std::nullopt;
  return *n;
}

// A document without a body gives empty text, not an error.
std::string doc_body_text(const Json& document) {
  std::string text;
  const Json* body = document.find("body");
  collect_doc_text(body != nullptr ? body->find("content") : nullptr, text);
  return text;
}

}  // namespace korva
