#pragma once
// Taking a saved copy of a document before an agent's edit, recording the
// revision the edit produced, and writing a copy's text back. The store's
// lock is never held across a network call: documents are fetched before
// it is taken and after it is released.

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/broker/transport/broker_state.hpp"
#include "core/foundation/json.hpp"

namespace korva {

// Fetches the document through the connection's real key, signs its plain
// text into a new copy, adds it to the store and saves the store. Gives the
// new copy's id, or the refusal's text ("no owner key", "no connection",
// "no key", the fetch's or the save's text); on a refusal the edit must not
// be sent.
std::expected<std::string, std::string> take_copy(BrokerState& state, std::string_view connection_id,
                                                  std::string_view document_id);

// After an edit came back with a 2xx status: records the revision it
// produced in the copy, re-signed in its place. The revision is the edit
// reply's writeControl.requiredRevisionId when that is text, else the
// revisionId of the document fetched again with `key` (the real key the
// edit used), else the empty text. A copy that is missing or fails its
// checks is left alone, and a failed save is dropped.
void set_revision_after(BrokerState& state, std::string_view copy_id, std::string_view edit_reply_body,
                        std::string_view key);

enum class RestoreOutcome {
  Restored,
  UnknownCopy,
  CopyTampered,
  ConnectionGone,
  ProviderFailed,
  ChangedSince,
  RestoreFailed,
};

struct RestoreResult {
  RestoreOutcome outcome = RestoreOutcome::UnknownCopy;
  // Set when restored: whether the document's plain text now equals the
  // copy's exactly, and the document's id.
  bool restored_exactly = false;
  std::string doc_id;
};

// Writes the copy's text back into its document: everything but the final
// newline is deleted and the copy's text inserted, under the revision just
// fetched. Unless `force` is set, a document changed after the agent's edit
// is left alone. Nothing in the store changes.
RestoreResult restore_copy(BrokerState& state, std::string_view copy_id, bool force);

// The reply of the undo route for a result: its status and JSON body.
std::pair<int, Json> restore_reply(const RestoreResult& result);

}  // namespace korva
