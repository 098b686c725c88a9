/*
 * Carries asks from a channel to the hub and brings checked results back. Each cycle takes at most
 * one ask into queue_, posts what is queued, polls what is posted and sends the outcomes on. An
 * ask moves from queue_ to posted_ when its post succeeds and leaves posted_ when a poll concludes
 * it; posted_asks_ keeps the Space and hash that the hub's view must match. An answer becomes an
 * outcome only after check_hub_answer passes it. No lock guards this state, so the cycles of one
 * worker must not overlap.
 */
#include "hub/hub_worker.hpp"

#include <openssl/crypto.h>

#include <algorithm>

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/platform/random.hpp"
#include "core/relay/phone_answer.hpp"
#include "core/relay/relay_texts.hpp"

namespace korva {
namespace {

constexpr std::string_view kHubAskIdPrefix = "ask-";
// As hex this is 24 digits, so a hub ask id has 4 + 24 = 28 characters.
constexpr std::size_t kHubAskIdBytes = 12;

// The fixed texts of the skips.
constexpr std::string_view kNotOurs = "not an ask of this node";
constexpr std::string_view kDifferentAsk = "the hub returned a different ask";
constexpr std::string_view kNoAnswer = "answered without an answer";
constexpr std::string_view kUnknownState = "unknown state";
constexpr std::string_view kNotInSpace = "signer is not in the Space";
constexpr std::string_view kCannotApprove = "signer cannot approve";
constexpr std::string_view kTwoPerson = "two-person rule: the asker cannot approve their own ask";
constexpr std::string_view kUnknownSigner = "unknown signer";
constexpr std::string_view kBadKey = "bad key";
constexpr std::string_view kBadSignature = "bad signature";
constexpr std::string_view kNoVerify = "answer signature does not verify";

ReadResult<AnswerRec> read_answer_rec(const Json& value) {
  AnswerRec rec;
  if (auto err = read_record(value, "struct AnswerRec",
                             {required("by", rec.by, read_string), required("yes", rec.yes, read_bool),
                              required("nonce", rec.nonce, read_string), required("ts", rec.ts, read_i64),
                              required("sig", rec.sig, read_string)})) {
    return std::unexpected(std::move(*err));
  }
  return rec;
}

std::unexpected<std::string> refused(std::string_view text) { return std::unexpected(std::string(text)); }

// The role the signer holds in the Space: the team's owner by name, without
// looking at seats; anyone else by their first seat there.
std::optional<SeatRole> role_in(const Roster& roster, const Space& space, std::string_view by) {
  // Because this comes first, a viewer seat held by the owner does not lower their role.
  if (by == roster.owner) return SeatRole::Owner;
  for (const Seat& seat : space.seats) {
    // With two seats for one member, viewer and then approver, the result is Viewer.
    if (seat.member == by) return seat.role;
  }
  return std::nullopt;
}

}  // namespace

std::string hub_ask_content(std::string_view agent, std::string_view cwd, std::string_view tool,
                            std::string_view what) {
  // This exact text is what gets encrypted, so another member name or order changes the blob that
  // the test vector pins.
  Json content = Json::object();
  content.set("agent", std::string(agent));
  content.set("cwd", std::string(cwd));
  content.set("tool", std::string(tool));
  content.set("what", std::string(what));
  return json_compact(content);
}

std::string seal_hub_ask(const SpaceKey& key, std::string_view space, std::uint32_t epoch,
                         std::string_view hub_ask_id, const std::array<std::uint8_t, 12>& nonce,
                         std::string_view content) {
  // For Space ops at epoch 3 this is the label followed by |ops|3| and the hub ask id. Whoever
  // opens the blob must build the same bytes, or the tag check fails.
  const std::string aad = std::string(kHubAskContentLabel) + "|" + std::string(space) + "|" + std::to_string(epoch) +
                          "|" + std::string(hub_ask_id);
  auto sealed = aes256gcm_seal(key, nonce, as_bytes(aad), as_bytes(content));
  // Sealing with a 32-byte key only fails when the cipher library itself
  // does; an empty blob then is a post the hub stores and no member opens.
  Bytes blob(nonce.begin(), nonce.end());
  // The seal result is the ciphertext and its 16-byte tag. The 74 bytes of the tests' content thus
  // give 12 + 74 + 16 = 102 bytes, which are 136 characters of base64url.
  if (sealed) blob.insert(blob.end(), sealed->begin(), sealed->end());
  return base64url_encode(blob);
}

std::string hub_post_body(std::string_view blob, std::uint32_t epoch, std::string_view hash,
                          std::string_view hub_ask_id, std::string_view space) {
  // The epoch, id and Space travel in clear beside the blob because an opener needs them to pick
  // the key and rebuild the additional data.
  Json body = Json::object();
  body.set("blob", std::string(blob));
  body.set("epoch", static_cast<std::uint64_t>(epoch));
  body.set("hash", std::string(hash));
  body.set("id", std::string(hub_ask_id));
  body.set("space", std::string(space));
  body.set("tier", "low");
  return json_compact(body);
}

ReadResult<AskView> read_ask_view(const Json& value) {
  AskView view;
  std::optional<AnswerRec> answer;
  // Only stage and answer may be missing. An answer that is present but malformed, such as one
  // with a text ts, fails the whole view.
  if (auto err = read_record(value, "struct AskView",
                             {required("id", view.id, read_string), required("space", view.space, read_string),
                              required("epoch", view.epoch, read_u32), required("hash", view.hash, read_string),
                              required("tier", view.tier, read_string), required("asker", view.asker, read_string),
                              required("blob", view.blob, read_string), required("created", view.created, read_i64),
                              defaulted("stage", view.stage, read_u8), required("state", view.state, read_string),
                              optional("answer", answer, read_answer_rec)})) {
    return std::unexpected(std::move(*err));
  }
  view.answer = std::move(answer);
  return view;
}

std::expected<void, std::string> check_hub_answer(const HubNode& node, std::string_view hub_ask_id,
                                                  const PostedAsk& posted, const AnswerRec& answer) {
  // The empty text tells poll_one to wait without recording a skip.
  if (!node.roster) return std::unexpected(std::string());
  const Roster& roster = *node.roster;
  if (find_active_person(roster.people, answer.by) == nullptr) return refused(kNotInSpace);
  const Space* space = find_space(roster.spaces, posted.space);
  if (space == nullptr) return refused(kNotInSpace);
  const std::optional<SeatRole> role = role_in(roster, *space, answer.by);
  if (!role) return refused(kNotInSpace);
  // A no passes through the same checks as a yes, so a viewer can neither approve nor deny.
  if (*role != SeatRole::Owner && *role != SeatRole::Approver) return refused(kCannotApprove);
  // The rule binds whoever asked, the team's owner included.
  if (answer.by == node.member_id && space->two_person_rule) return refused(kTwoPerson);
  const Person* signer = find_active_person(roster.people, answer.by);
  if (signer == nullptr) return refused(kUnknownSigner);
  // The key and signature are hex, and their decoded sizes are checked before either reaches the
  // curve code.
  const std::optional<Bytes> key = hex_decode(signer->sign_pub);
  if (!key || key->size() != std::tuple_size_v<ed25519::PublicKey>) return refused(kBadKey);
  const std::optional<Bytes> sig = hex_decode(answer.sig);
  if (!sig || sig->size() != std::tuple_size_v<ed25519::Signature>) return refused(kBadSignature);
  if (!ed25519::is_valid_public_key(*key)) return refused(kBadKey);
  // The message is rebuilt from the node's own hub id and recorded hash, with yes, nonce and ts
  // from the answer. A flipped yes or an answer signed for another ask therefore fails to verify.
  const std::string message = answer_sign_message(hub_ask_id, posted.hash, answer.yes, answer.nonce, answer.ts);
  if (!ed25519::verify(*key, *sig, as_bytes(message))) return refused(kNoVerify);
  return {};
}

HubWorker::HubWorker(HubNode node, ChannelReceiver<HubAsk> asks, ChannelSender<HubOutcome> outcomes)
    : random([](std::size_t n) { return random_bytes(n); }),
      node_(std::move(node)),
      asks_(std::move(asks)),
      outcomes_(std::move(outcomes)) {}

std::vector<std::string> HubWorker::queued_ids() const {
  std::vector<std::string> ids;
  ids.reserve(queue_.size());
  for (const HubAsk& ask : queue_) ids.push_back(ask.id);
  return ids;
}

bool HubWorker::run_cycle(std::chrono::milliseconds receive_wait) {
  skips_.clear();

  // 1. At most one new ask per cycle. A sender that has gone with nothing
  //    left to take ends the thread.
  if (std::optional<HubAsk> ask = asks_.recv_for(receive_wait)) {
    // An id counts as known while it is queued or posted. Once its outcome is taken it is in
    // neither place, so the same id sent again is posted as a new ask.
    const bool known = posted_.contains(ask->id) ||
                       std::any_of(queue_.begin(), queue_.end(), [&](const HubAsk& q) { return q.id == ask->id; });
    if (!known) queue_.push_back(std::move(*ask));
  } else if (asks_.senders_gone()) {
    return false;
  }

  // 2. Post what is queued.
  if (!queue_.empty()) post_queued();

  // 3. Poll what is posted.
  std::vector<HubOutcome> outcomes;
  // An ask posted a moment ago in this cycle already gets its first poll here.
  poll_posted(outcomes);

  // 4. Hand the outcomes over; a main loop that has gone ends the thread.
  for (HubOutcome& outcome : outcomes) {
    if (!outcomes_.send(std::move(outcome))) return false;
  }
  return true;
}

void HubWorker::post_queued() {
  // Returning before the queue is touched keeps all its asks in order.
  if (!refresh_roster(node_)) return;
  // The loop moves asks out of queue_, so each path must either put the ask here or record it as
  // posted before queue_ is replaced at the end.
  std::vector<HubAsk> still_queued;
  for (HubAsk& ask : queue_) {
    const Space* space = node_.roster ? find_space(node_.roster->spaces, node_.space) : nullptr;
    if (space == nullptr) {
      still_queued.push_back(std::move(ask));
      continue;
    }
    const std::uint32_t epoch = space->epoch;
    // Keys are held per Space and epoch: when the roster says epoch 4, a key for epoch 3 is not
    // used and the ask waits.
    const auto key = node_.space_keys.find({node_.space, epoch});
    if (key == node_.space_keys.end()) {
      still_queued.push_back(std::move(ask));
      continue;
    }
    // A new hub ask id and nonce for every attempt, so that no nonce is
    // ever used twice under the Space key.
    const std::string hub_id = std::string(kHubAskIdPrefix) + hex_lower(random(kHubAskIdBytes));
    const Bytes nonce_bytes = random(kAesGcmNonceSize);
    std::array<std::uint8_t, kAesGcmNonceSize> nonce{};
    std::copy_n(nonce_bytes.begin(), std::min(nonce_bytes.size(), nonce.size()), nonce.begin());
    const std::string blob = seal_hub_ask(key->second, node_.space, epoch, hub_id, nonce, ask.content);
    const std::string body = hub_post_body(blob, epoch, ask.hash, hub_id, node_.space);
    // A post without a good reply counts as not made, so the next attempt goes out under another
    // hub id.
    if (!hub_request(node_.client, "POST", "/v1/asks", body)) {
      still_queued.push_back(std::move(ask));
      continue;
    }
    // Both maps are filled together, because poll_one finds the recorded hash and Space by the hub
    // id that posted_ gives it.
    posted_asks_[hub_id] = PostedAsk{node_.space, ask.hash};
    posted_[ask.id] = hub_id;
  }
  queue_ = std::move(still_queued);
}

void HubWorker::poll_posted(std::vector<HubOutcome>& outcomes) {
  // A copy: concluded asks leave the map while it is walked.
  const std::map<std::string, std::string> posted = posted_;
  // The map is walked in string order of the local ids, so A10 comes before A2, and the outcomes
  // go out in that order.
  for (const auto& [local_id, hub_id] : posted) {
    if (std::optional<HubOutcome> outcome = poll_one(local_id, hub_id)) {
      posted_.erase(local_id);
      outcomes.push_back(std::move(*outcome));
    }
  }
}

// An empty result means the ask stays posted, whether it is still open, the hub could not be
// reached or the reply was skipped. Only the skips leave a record.
std::optional<HubOutcome> HubWorker::poll_one(const std::string& local_id, const std::string& hub_id) {
  const auto skip = [&](std::string message) {
    skips_.push_back(HubSkip{local_id, std::move(message)});
    return std::nullopt;
  };
  const auto found = posted_asks_.find(hub_id);
  if (found == posted_asks_.end()) return skip(std::string(kNotOurs));
  const PostedAsk& posted = found->second;

  // The roster is refreshed before each poll, so the answer is judged by the roles and keys held
  // now, not by those at posting time.
  if (!refresh_roster(node_)) return std::nullopt;
  auto reply = hub_request(node_.client, "GET", "/v1/asks/" + hub_id, "");
  if (!reply) return std::nullopt;
  auto view = read_ask_view(*reply);
  if (!view) return skip("bad reply: " + view.error().text());
  // This comes before the state is read, so an expiry or answer that belongs to another ask cannot
  // conclude this one.
  if (view->id != hub_id || view->hash != posted.hash || view->space != posted.space) {
    return skip(std::string(kDifferentAsk));
  }

  if (view->state == "open") return std::nullopt;
  if (view->state == "expired") return HubOutcome{HubOutcome::Kind::Expired, local_id, {}};
  // States are compared by exact text: "Open" with a capital is unknown.
  if (view->state != "answered") return skip(std::string(kUnknownState));
  if (!view->answer) return skip(std::string(kNoAnswer));
  const AnswerRec& answer = *view->answer;
  if (auto checked = check_hub_answer(node_, hub_id, posted, answer); !checked) {
    if (checked.error().empty()) return std::nullopt;
    return skip(std::move(checked.error()));
  }
  if (answer.yes) return HubOutcome{HubOutcome::Kind::Approved, local_id, answer.by};
  return HubOutcome{HubOutcome::Kind::Denied, local_id, {}};
}

void run_hub_worker(HubNode node, ChannelReceiver<HubAsk> asks, ChannelSender<HubOutcome> outcomes) {
  // The worker owns this thread's ends of both channels, and they are destroyed with it when the
  // loop ends.
  HubWorker worker(std::move(node), std::move(asks), std::move(outcomes));
  while (worker.run_cycle(kHubReceiveWait)) {
  }
}

}  // namespace korva
