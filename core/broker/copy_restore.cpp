#include "core/broker/copy_restore.hpp"

#include <algorithm>
#include <optional>

#include "core/broker/copies/saved_copy.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/transport/upstream.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/random.hpp"

namespace korva {
namespace {

// The real key of a connection, looked up under each lock in turn; none
// when the connection or its vault entry is gone.
std::optional<std::string> connection_key(BrokerState& state, std::string_view connection_id) {
  std::string vault_name;
  {
    std::lock_guard lock(state.connections.mutex);
    const auto found = state.connections.by_id.find(std::string(connection_id));
    if (found == state.connections.by_id.end()) return std::nullopt;
    vault_name = found->second.vault_name;
  }
  return vault_secret(state, vault_name);
}

std::string revision_of(const Json& document) {
  const Json* revision = document.find("revisionId");
  return revision != nullptr && revision->is_string() ? revision->as_string() : std::string();
}

std::string copy_path(std::string_view document_id) {
  return "/v1/documents/" + std::string(document_id) + ":batchUpdate";
}

}  // namespace

std::expected<std::string, std::string> take_copy(BrokerState& state, std::string_view connection_id,
                                                  std::string_view document_id) {
  // 1. A copy nobody can check is worth nothing.
  if (!state.owner_key) return std::unexpected(std::string("no owner key"));

  // 2. The document as it stands, before the lock is taken.
  const std::optional<std::string> key = connection_key(state, connection_id);
  if (!key) return std::unexpected(std::string("no key"));
  auto document = fetch_doc(state, document_id, *key);
  if (!document) return std::unexpected(document.error());

  // 3. The copy.
  SavedCopy copy;
  copy.id = "copy-" + hex_lower(random_bytes(8));
  copy.conn = std::string(connection_id);
  copy.doc_id = std::string(document_id);
  copy.revision_before = revision_of(*document);
  copy.ts = static_cast<std::int64_t>(unix_millis() / 1000);
  copy.text = doc_body_text(*document);
  copy.text_sha256 = sha256_hex(copy.text);

  // 4 and 5. Signed, kept and saved under the store's lock. A copy that
  // cannot be saved stays in memory, but the edit is refused: the person
  // could not get the text back after a restart.
  CopyStore& store = *state.copies;
  std::lock_guard lock(store.mutex);
  append_saved_copy(store, sign_saved_copy(*state.owner_key, copy));
  if (auto saved = save_copy_store(store); !saved) return std::unexpected(saved.error());
  return copy.id;
}

void set_revision_after(BrokerState& state, std::string_view copy_id, std::string_view edit_reply_body,
                        std::string_view key) {
  if (!state.owner_key) return;
  CopyStore& store = *state.copies;

  // The index of the first envelope that reads as a copy with this id, and
  // the copy when it checks out.
  const auto find_copy = [&]() -> std::pair<std::size_t, std::optional<SavedCopy>> {
    for (std::size_t i = 0; i < store.docs.size(); ++i) {
      auto copy = saved_copy_from_payload(store.docs[i].payload);
      if (!copy || copy->id != copy_id) continue;
      return {i, load_saved_copy(store.docs[i], store.owner_pubkey)};
    }
    return {store.docs.size(), std::nullopt};
  };

  // 1. The new revision: from the edit's reply, else from the document as
  // it is now (fetched outside the lock).
  std::optional<std::string> revision;
  if (auto reply = parse_json(utf8_lossy(edit_reply_body))) {
    const Json* control = reply->find("writeControl");
    const Json* required = control != nullptr ? control->find("requiredRevisionId") : nullptr;
    if (required != nullptr && required->is_string()) revision = required->as_string();
  }
  if (!revision) {
    std::string document_id;
    {
      std::lock_guard lock(store.mutex);
      auto [index, copy] = find_copy();
      if (!copy) return;
      document_id = copy->doc_id;
    }
    auto document = fetch_doc(state, document_id, key);
    revision = document ? revision_of(*document) : std::string();
  }

  // 2 and 3. The copy re-signed in its place.
  std::lock_guard lock(store.mutex);
  auto [index, copy] = find_copy();
  if (!copy) return;
  copy->revision_after = *revision;
  store.docs[index] = sign_saved_copy(*state.owner_key, *copy);
  (void)save_copy_store(store);
}

RestoreResult restore_copy(BrokerState& state, std::string_view copy_id, bool force) {
  RestoreResult result;

  // 1 and 2. The copy, checked, under the store's lock.
  std::optional<SavedCopy> copy;
  {
    CopyStore& store = *state.copies;
    std::lock_guard lock(store.mutex);
    const SignedDoc* envelope = nullptr;
    for (const SignedDoc& doc : store.docs) {
      auto payload = parse_json(doc.payload);
      if (!payload) continue;
      const Json* id = payload->find("id");
      if (id != nullptr && id->is_string() && id->as_string() == copy_id) {
        envelope = &doc;
        break;
      }
    }
    if (envelope == nullptr) {
      result.outcome = RestoreOutcome::UnknownCopy;
      return result;
    }
    copy = load_saved_copy(*envelope, store.owner_pubkey);
    if (!copy) {
      result.outcome = RestoreOutcome::CopyTampered;
      return result;
    }
  }

  // 3. The connection's real key.
  const std::optional<std::string> key = connection_key(state, copy->conn);
  if (!key) {
    result.outcome = RestoreOutcome::ConnectionGone;
    return result;
  }

  // 4 and 5. The document now, and the revision test.
  auto document = fetch_doc(state, copy->doc_id, *key);
  if (!document) {
    result.outcome = RestoreOutcome::ProviderFailed;
    return result;
  }
  const std::string current = revision_of(*document);
  if (!force && !copy->revision_after.empty() && current != copy->revision_after) {
    result.outcome = RestoreOutcome::ChangedSince;
    return result;
  }

  // 6. The end of the body.
  const Json* body = document->find("body");
  const Json* content = body != nullptr ? body->find("content") : nullptr;
  std::optional<std::int64_t> end;
  if (content != nullptr && content->is_array()) {
    for (const Json& element : content->as_array()) {
      if (auto index = doc_end_index(element)) end = end ? std::max(*end, *index) : *index;
    }
  }
  if (!end) {
    result.outcome = RestoreOutcome::ProviderFailed;
    return result;
  }

  // 7. Everything but the final newline goes, and the copy's text comes in
  // its place.
  Json requests = Json::array();
  if (*end > 2) {
    Json range = Json::object();
    range.set("startIndex", 1);
    range.set("endIndex", *end - 1);
    Json request = Json::object();
    request.set("deleteContentRange", Json::object()).set("range", std::move(range));
    requests.push_back(std::move(request));
  }
  std::string_view text = copy->text;
  if (text.ends_with('\n')) text.remove_suffix(1);
  if (!text.empty()) {
    Json insert = Json::object();
    insert.set("location", Json::object()).set("index", 1);
    insert.set("text", text);
    Json request = Json::object();
    request.set("insertText", std::move(insert));
    requests.push_back(std::move(request));
  }

  // 8. The write, bound to the revision just read, so work that lands in
  // between is not overwritten silently.
  Json update = Json::object();
  update.set("requests", std::move(requests));
  update.set("writeControl", Json::object()).set("requiredRevisionId", current);
  auto written =
      send_upstream(state, service_name(FixedService::Docs), "POST", copy_path(copy->doc_id), *key,
                    canonical_json(update), "application/json");
  if (!written || written->status < 200 || written->status > 299) {
    result.outcome = RestoreOutcome::RestoreFailed;
    return result;
  }

  // 9. Whether the text came back exactly.
  auto after = fetch_doc(state, copy->doc_id, *key);
  result.outcome = RestoreOutcome::Restored;
  result.restored_exactly = after && sha256_hex(doc_body_text(*after)) == copy->text_sha256;
  result.doc_id = copy->doc_id;
  return result;
}

std::pair<int, Json> restore_reply(const RestoreResult& result) {
  Json body = Json::object();
  const auto error = [&](int status, std::string_view code, std::string_view message) {
    body.set("error", code);
    if (!message.empty()) body.set("message_en", message);
    return std::pair<int, Json>(status, std::move(body));
  };
  switch (result.outcome) {
    case RestoreOutcome::Restored:
      body.set("ok", true);
      body.set("restored_exactly", result.restored_exactly);
      body.set("doc_id", result.doc_id);
      return {200, std::move(body)};
    case RestoreOutcome::UnknownCopy:
      return error(404, "unknown_copy", "");
    case RestoreOutcome::CopyTampered:
      return error(409, "copy_tampered", "This saved copy does not check out, so Korva will not use it.");
    case RestoreOutcome::ConnectionGone:
      return error(410, "connection_gone", "The connection this copy belongs to is no longer there.");
    case RestoreOutcome::ProviderFailed:
      return error(502, "provider_failed", "");
    case RestoreOutcome::ChangedSince:
      return error(409, "changed_since",
                   "The document was changed again after this edit, so Korva did not overwrite it.");
    case RestoreOutcome::RestoreFailed:
      return error(502, "restore_failed", "");
  }
  return error(502, "restore_failed", "");
}

}  // namespace korva
