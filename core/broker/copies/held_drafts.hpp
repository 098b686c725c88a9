#pragma once
// Mail drafts held for the person. Every draft a mail connection writes or
// changes successfully is recorded here with who wrote it, to whom, its
// subject and the outside hosts its text would load; the phone's digest
// shows the ready ones, and the person keeps or discards each. The list
// lives in memory only and keeps the 200 newest records.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"

namespace korva {

struct ConnectionLink;
class OwnedSet;

inline constexpr std::size_t kHeldDraftsMax = 200;

enum class HeldDraftState { Ready, Kept, Discarded };

// "ready", "kept" or "discarded".
std::string_view held_draft_state_name(HeldDraftState state);

struct HeldDraft {
  std::string id;        // the connection id, ":" and the draft id
  std::string conn;      // the connection id
  std::string agent;     // the connection's agent id
  std::string draft_id;  // as the mail service gave it
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::vector<std::string> bcc;
  std::string subject;
  std::vector<std::string> images;
  HeldDraftState state = HeldDraftState::Ready;
  std::uint64_t ts = 0;

  friend bool operator==(const HeldDraft&, const HeldDraft&) = default;
};

// The list, oldest first, behind its own mutex: hold it for one record, one
// reading or one change only, never across the upstream delete.
struct HeldDraftList {
  std::mutex mutex;
  std::deque<HeldDraft> drafts;
};

// Records a draft a connection created or changed (the upstream answered
// 200 to 299). The draft id is the response's "id" text, else the last
// segment of the encoded path; an empty id records nothing. The request
// body's message.raw is decoded as base64 of either alphabet and inspected;
// a raw value that is missing or does not decode gives empty addresses,
// subject and hosts, but the draft is held all the same. Inspection runs
// before the lock is taken.
void record_held_draft(HeldDraftList& list, const ConnectionLink& link, const Json& body, const Json& response,
                       std::string_view encoded_path, std::int64_t now);

// Under the lock: drops every record with the draft's id, appends it as the
// newest and drops the oldest beyond 200.
void hold_draft(HeldDraftList& list, HeldDraft draft);

// The ready drafts from the newest to the oldest, at most n, each as
// {"agent", "bcc", "cc", "id", "images", "subject", "to", "ts"}.
Json next_ready_draft_json(HeldDraftList& list, std::size_t n);

// What the phone needs of a ready draft to delete it at the mail service.
struct ReadyDraft {
  std::string id;
  std::string conn;
  std::string draft_id;

  friend bool operator==(const ReadyDraft&, const ReadyDraft&) = default;
};

// Which ready drafts the phone asks for: only the one with this id when it
// is given, and only ids in this list when one is given.
struct ReadyDraftFilter {
  std::optional<std::string> id;
  std::optional<std::vector<std::string>> ids;
};

// Steps through the drafts (the caller holds the list's lock) from
// `position` on, oldest first, and gives the next ready one the filter lets
// through; `position` moves past it. None when there is no further one.
std::optional<ReadyDraft> next_ready_draft(const std::deque<HeldDraft>& drafts, std::size_t& position,
                                           const ReadyDraftFilter& filter);

// The ready drafts the filter lets through, in list order, collected under
// the lock.
std::vector<ReadyDraft> select_ready_drafts(HeldDraftList& list, const ReadyDraftFilter& filter);

// The person kept the draft: the first record with this id becomes "kept".
// False when there is no such record.
bool keep_held_draft(HeldDraftList& list, std::string_view id);

// The caller deleted the draft at the mail service (status 200 to 299, or
// 404): the connection no longer owns it, and the first record with its id
// becomes "discarded". The two locks are taken one after the other, never
// together. False when the record is gone.
bool discard_held_draft(OwnedSet& owned, HeldDraftList& list, const ReadyDraft& draft);

}  // namespace korva
