#pragma once
// One saved copy of a document: the plain text the document held before an
// agent's edit, signed with the owner key so that a copy changed on disk is
// never written back. The store that keeps the envelopes is copy_store.hpp;
// taking and restoring copies over the network is copy_restore.hpp.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/copies/copy_store.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/model/signed_records.hpp"

namespace korva {

// The most copies a store holds; taking one more drops the oldest.
inline constexpr std::size_t kMaxSavedCopies = 200;

// SavedCopy and its canonical text saved_copy_json are the signed records
// (core/model/signed_records.hpp).

// An object with all eight members (others ignored, none repeated) or an
// array of the eight values in the record's field order: id, conn, doc_id,
// revision_before, revision_after, ts, text_sha256, text.
ReadResult<SavedCopy> saved_copy_from_json(const Json& value);

// The copy of a payload text; none when it is not JSON or not a copy.
std::optional<SavedCopy> saved_copy_from_payload(std::string_view payload);

// The envelope of the copy: its canonical JSON signed with the owner key.
SignedDoc sign_saved_copy(const OwnerKey& key, const SavedCopy& copy);

// Appends an envelope to the store's list and drops the oldest while more
// than kMaxSavedCopies are held. The caller holds the store's lock.
void append_saved_copy(CopyStore& store, SignedDoc envelope);

// The copy an envelope holds, once it checks out: the envelope's key is the
// store's owner key exactly, the signature verifies, the payload reads as a
// copy and its text matches its hash. None at the first check that fails.
std::optional<SavedCopy> load_saved_copy(const SignedDoc& envelope, std::string_view owner_pubkey);

// The integer `endIndex` of one element of a document's content.
std::optional<std::int64_t> doc_end_index(const Json& element);

// The plain text of a documents-service document: the text runs of the
// body's paragraphs in order, each element's table cells read the same way
// after its paragraph. Anything missing or of another type adds nothing.
std::string doc_body_text(const Json& document);

}  // namespace korva
