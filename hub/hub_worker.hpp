#pragma once
// The hub thread: it takes the member's low-risk asks from the service's
// main loop, seals each with the Space key so that the hub stores only
// ciphertext, posts it, polls the hub for its state, checks every answer
// against the signed roster (signer, role, the two-person rule, the
// signature) and hands the result back to the main loop. It never touches
// the engine, and every hub failure, unreadable reply or refused answer is a
// skip: the ask keeps its place and is tried again in the next cycle.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/foundation/channel.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "hub/hub_node.hpp"

namespace korva {

// How long one cycle waits for a new ask from the main loop.
inline constexpr std::chrono::milliseconds kHubReceiveWait{700};

// One ask handed from the main loop to the hub thread.
struct HubAsk {
  std::string id;       // the local ask id
  std::string hash;     // the ask's action hash
  std::string content;  // what is sealed: {"agent","cwd","tool","what"}, compact

  friend bool operator==(const HubAsk&, const HubAsk&) = default;
};

// The result of one ask at the hub, handed back to the main loop.
struct HubOutcome {
  enum class Kind : std::uint8_t { Approved, Denied, Expired };
  Kind kind = Kind::Denied;
  std::string ask_id;  // the local ask id
  std::string by;      // for Approved: the person id of the approving member

  friend bool operator==(const HubOutcome&, const HubOutcome&) = default;
};

// The compact text that is sealed for one ask, members in this order.
std::string hub_ask_content(std::string_view agent, std::string_view cwd, std::string_view tool,
                            std::string_view what);

// The sealed blob: unpadded base64url of the nonce, then the AES-256-GCM
// ciphertext of the content and its tag, under the Space key with the
// content label, the Space id, the epoch and the hub ask id as additional
// data, so a blob cannot be moved to another ask, Space or epoch.
std::string seal_hub_ask(const SpaceKey& key, std::string_view space, std::uint32_t epoch,
                         std::string_view hub_ask_id, const std::array<std::uint8_t, 12>& nonce,
                         std::string_view content);

// The body of the post to /v1/asks, compact, members in this order:
// blob, epoch, hash, id, space, tier ("low": only low-tier asks are shared).
std::string hub_post_body(std::string_view blob, std::uint32_t epoch, std::string_view hash,
                          std::string_view hub_ask_id, std::string_view space);

// A member's answer as the hub hands it on.
struct AnswerRec {
  std::string by;
  bool yes = false;
  std::string nonce;
  std::int64_t ts = 0;
  std::string sig;
};

// The hub's view of one posted ask.
struct AskView {
  std::string id;
  std::string space;
  std::uint32_t epoch = 0;
  std::string hash;
  std::string tier;
  std::string asker;
  std::string blob;
  std::int64_t created = 0;
  std::uint8_t stage = 0;
  std::string state;  // "open", "answered" or "expired"
  std::optional<AnswerRec> answer;
};

// Reads a view strictly: a missing required member, a repeated one or a
// value of the wrong JSON type makes the whole view unreadable.
ReadResult<AskView> read_ask_view(const Json& value);

// What the node recorded when an ask was posted.
struct PostedAsk {
  std::string space;
  std::string hash;
};

// The answer checks, in their fixed order, on the node's held roster. An
// error is the skip; its text is empty only when no roster is held.
std::expected<void, std::string> check_hub_answer(const HubNode& node, std::string_view hub_ask_id,
                                                  const PostedAsk& posted, const AnswerRec& answer);

// One skip of a cycle: the local ask id and the fixed text.
struct HubSkip {
  std::string ask_id;
  std::string message;

  friend bool operator==(const HubSkip&, const HubSkip&) = default;
};

// The hub thread's state and its cycle. Everything is in memory and lost at
// each stop; after a restart the main loop sends the open asks again.
class HubWorker {
 public:
  HubWorker(HubNode node, ChannelReceiver<HubAsk> asks, ChannelSender<HubOutcome> outcomes);

  // One cycle: wait up to `receive_wait` for one ask, post the queued asks,
  // poll the posted ones, then send the cycle's outcomes in the order they
  // arose. False once either channel has closed: the thread ends.
  bool run_cycle(std::chrono::milliseconds receive_wait);

  const HubNode& node() const { return node_; }
  HubNode& node() { return node_; }
  // The local ids not yet posted, in arrival order.
  std::vector<std::string> queued_ids() const;
  // Local ask id to hub ask id, for the asks posted and not yet concluded.
  const std::map<std::string, std::string>& posted() const { return posted_; }
  // The skips of the last cycle, in order. They are kept for no one but
  // tests: nothing is logged, shown or sent.
  const std::vector<HubSkip>& last_skips() const { return skips_; }

  // The source of the hub ask ids' and the nonces' bytes: the system random
  // source unless a test fixes it.
  std::function<Bytes(std::size_t)> random;

 private:
  void post_queued();
  void poll_posted(std::vector<HubOutcome>& outcomes);
  std::optional<HubOutcome> poll_one(const std::string& local_id, const std::string& hub_id);

  HubNode node_;
  ChannelReceiver<HubAsk> asks_;
  ChannelSender<HubOutcome> outcomes_;
  std::vector<HubAsk> queue_;
  std::map<std::string, std::string> posted_;
  std::map<std::string, PostedAsk> posted_asks_;
  std::vector<HubSkip> skips_;
};

// The thread's body: runs cycles with the 0.7 s receive wait until one of
// the two channels closes.
void run_hub_worker(HubNode node, ChannelReceiver<HubAsk> asks, ChannelSender<HubOutcome> outcomes);

}  // namespace korva
