/*
 * Turns a successful draft write into a record, keeps those records in a bounded list, and answers
 * the phone's questions about them. A new record flows from record_held_draft, which finds the id
 * and inspects the message, into hold_draft, which stores it. Reading goes through
 * next_ready_draft_json or select_ready_drafts, and the later decision through mark, which changes
 * a state but leaves the record in place. Functions that take a HeldDraftList lock its mutex
 * themselves, so a caller must not already hold it.
 */
#include "core/broker/copies/held_drafts.hpp"

#include <algorithm>
#include <utility>

#include "core/broker/call/broker_path.hpp"
#include "core/broker/copies/draft_inspect.hpp"
#include "core/broker/exchanges/profile.hpp"
#include "core/broker/services/connection.hpp"
#include "core/broker/services/owned_set.hpp"
#include "core/foundation/codec.hpp"

namespace korva {
namespace {

Json text_array(const std::vector<std::string>& texts) {
  Json out = Json::array();
  for (const std::string& text : texts) out.push_back(Json(text));
  return out;
}

// conn, draft_id and state are left out: id already joins the first two, and the one caller passes
// ready drafts only.
Json draft_json(const HeldDraft& draft) {
  Json out = Json::object();
  out.set("agent", draft.agent);
  out.set("bcc", text_array(draft.bcc));
  out.set("cc", text_array(draft.cc));
  out.set("id", draft.id);
  out.set("images", text_array(draft.images));
  out.set("subject", draft.subject);
  out.set("to", text_array(draft.to));
  out.set("ts", draft.ts);
  return out;
}

// An "id" that is text is returned even when empty; the path serves only when the member is absent
// or not text.
std::string draft_id_of(const Json& response, std::string_view encoded_path) {
  if (const Json* id = json_member(response, "id"); id != nullptr && id->is_string()) return id->as_string();
  const std::vector<std::string> segments = path_segments(encoded_path);
  return segments.empty() ? std::string() : segments.back();
}

// The raw message of the request body, inspected; empty when there is none
// or it is not base64.
DraftMeta raw_message_meta(const Json& body) {
  const Json* message = json_member(body, "message");
  const Json* raw = message == nullptr ? nullptr : json_member(*message, "raw");
  const std::string_view text = raw != nullptr && raw->is_string() ? std::string_view(raw->as_string()) : "";
  const std::optional<Bytes> bytes = base64_decode_any(text);
  if (!bytes) return DraftMeta{};
  return inspect_draft(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
}

// Both conditions must hold when both are given. An absent ids list sets no limit, while a present
// but empty one lets nothing through.
bool lets_through(const ReadyDraftFilter& filter, const std::string& id) {
  if (filter.id && *filter.id != id) return false;
  if (filter.ids && std::find(filter.ids->begin(), filter.ids->end(), id) == filter.ids->end()) return false;
  return true;
}

// The state is overwritten whatever it was, so true means that the record was found, not that it
// was ready.
bool mark(HeldDraftList& list, std::string_view id, HeldDraftState state) {
  const std::lock_guard lock(list.mutex);
  for (HeldDraft& draft : list.drafts) {
    if (draft.id == id) {
      draft.state = state;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view held_draft_state_name(HeldDraftState state) {
  switch (state) {
    case HeldDraftState::Ready:
      return "ready";
    case HeldDraftState::Kept:
      return "kept";
    case HeldDraftState::Discarded:
      break;
  }
  return "discarded";
}

void record_held_draft(HeldDraftList& list, const ConnectionLink& link, const Json& body, const Json& response,
                       std::string_view encoded_path, std::int64_t now) {
  std::string draft_id = draft_id_of(response, encoded_path);
  if (draft_id.empty()) return;
  DraftMeta meta = raw_message_meta(body);
  HeldDraft draft;
  // The joined id is built before draft_id is moved from below; the other order would read a
  // moved-from string.
  draft.id = link.connection_id + ":" + draft_id;
  draft.conn = link.connection_id;
  draft.agent = link.agent_id;
  draft.draft_id = std::move(draft_id);
  draft.to = std::move(meta.to);
  draft.cc = std::move(meta.cc);
  draft.bcc = std::move(meta.bcc);
  draft.subject = std::move(meta.subject);
  draft.images = std::move(meta.images);
  draft.state = HeldDraftState::Ready;
  // ts is unsigned, so a clock before 1970 becomes 0; a plain cast of -1 would give
  // 18446744073709551615.
  draft.ts = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  hold_draft(list, std::move(draft));
}

void hold_draft(HeldDraftList& list, HeldDraft draft) {
  const std::lock_guard lock(list.mutex);
  // Erasing before appending keeps ids unique and spares the oldest record: in a full list,
  // recording a held id again goes 200, 199, 200, and nothing is pushed out.
  std::erase_if(list.drafts, [&draft](const HeldDraft& held) { return held.id == draft.id; });
  list.drafts.push_back(std::move(draft));
  while (list.drafts.size() > kHeldDraftsMax) list.drafts.pop_front();
}

Json next_ready_draft_json(HeldDraftList& list, std::size_t n) {
  Json out = Json::array();
  const std::lock_guard lock(list.mutex);
  for (auto it = list.drafts.rbegin(); it != list.drafts.rend() && out.size() < n; ++it) {
    if (it->state == HeldDraftState::Ready) out.push_back(draft_json(*it));
  }
  return out;
}

std::optional<ReadyDraft> next_ready_draft(const std::deque<HeldDraft>& drafts, std::size_t& position,
                                           const ReadyDraftFilter& filter) {
  while (position < drafts.size()) {
    // The position advances before the test, so skipped drafts are passed too and the next call
    // resumes behind the one returned.
    const HeldDraft& draft = drafts[position++];
    if (draft.state == HeldDraftState::Ready && lets_through(filter, draft.id)) {
      return ReadyDraft{draft.id, draft.conn, draft.draft_id};
    }
  }
  return std::nullopt;
}

std::vector<ReadyDraft> select_ready_drafts(HeldDraftList& list, const ReadyDraftFilter& filter) {
  std::vector<ReadyDraft> ready;
  const std::lock_guard lock(list.mutex);
  std::size_t position = 0;
  while (std::optional<ReadyDraft> draft = next_ready_draft(list.drafts, position, filter)) {
    ready.push_back(std::move(*draft));
  }
  return ready;
}

bool keep_held_draft(HeldDraftList& list, std::string_view id) { return mark(list, id, HeldDraftState::Kept); }

bool discard_held_draft(OwnedSet& owned, HeldDraftList& list, const ReadyDraft& draft) {
  // Ownership goes first and unconditionally, since the record may already have been pushed out of
  // the list.
  owned.drop(draft.conn, draft.draft_id);
  return mark(list, draft.id, HeldDraftState::Discarded);
}

}  // namespace korva
