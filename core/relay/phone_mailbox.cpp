// The paired link's traffic through the relay's mailbox: sealing and
// posting messages to the phone, the mailbox pass that fetches and opens
// the phone's envelopes, and the ask and info cards the service hands the
// link. What an opened message means is in phone_messages.cpp.

#include <algorithm>

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/fatal.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/foundation/json_repeated.hpp"
#include "core/relay/envelope.hpp"
#include "core/relay/phone_link_thread.hpp"

namespace korva {
namespace {

// What relay.json holds once the relay has lost the mailbox.
constexpr std::string_view kGoneAtRelayState = R"({"state":"none","gone_at_relay":true})";

// Seconds from `then` to `now`, without overflow for any value a file holds.
__int128 secs_since(std::int64_t now, std::int64_t then) {
  return static_cast<__int128>(now) - static_cast<__int128>(then);
}

Json typed_message(std::string_view type) {
  Json message = Json::object();
  message.set("type", type);
  return message;
}

}  // namespace

std::expected<void, std::string> send_phone_message(LinkPaired& link, const Json& message, std::int64_t lifetime,
                                                    const PhoneLinkEnv& env) {
  link.send_seq += 1;
  const std::int64_t seq = link.send_seq;
  const std::string plain = canonical_json(message);
  const Bytes nonce = env.random(kAesGcmNonceSize);
  if (nonce.size() != kAesGcmNonceSize) fatal("random source");
  const std::int64_t now = env.now();
  const std::int64_t exp = now + lifetime;
  const std::optional<Envelope> envelope =
      seal_envelope(link.d2p, std::span<const std::uint8_t, 12>(nonce.data(), 12), link.mb, kDirToPhone, seq, exp,
                    plain);
  // The key is 32 bytes by construction; only a broken cipher library fails.
  if (!envelope) fatal("AES-256-GCM sealing of a phone message failed");
  auto reply = relay_mailbox_request(env, link.relay, link.sig_seed, "POST", "/r/" + link.mb + "/msg",
                                     envelope_text(*envelope));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 201) return std::unexpected("send status " + std::to_string(reply->status));
  link.last_post = now;
  return {};
}

std::expected<void, std::string> send_phone_card(LinkPaired& link, const Json& message, const PhoneLinkEnv& env) {
  return send_phone_message(link, message, kCardLifetimeSecs, env);
}

std::expected<void, std::string> PhoneLinkRunner::send(LinkPaired& link, const Json& message, std::int64_t lifetime) {
  dirty_ = true;
  return send_phone_message(link, message, lifetime, env_);
}

void PhoneLinkRunner::send_event(PhoneEvent event) {
  // When the main loop has gone the event has no one to reach; the link
  // goes on all the same.
  (void)events_.send(std::move(event));
}

void PhoneLinkRunner::mailbox_pass() {
  LinkPaired& link = std::get<LinkPaired>(state_);
  const std::int64_t now = env_.now();
  dirty_ = false;

  const std::string path = "/r/" + link.mb + "/msg?dir=p2d&after=" + std::to_string(link.recv_last);
  const auto polled = relay_mailbox_request(env_, link.relay, link.sig_seed, "GET", path, "");
  bool reset_due = false;
  if (polled && polled->status == 404 && json_str_ref(polled->body, "error") == "no_mailbox") {
    if (!link.gone_since) {
      link.gone_since = now;
      dirty_ = true;
    } else if (secs_since(now, *link.gone_since) >= kMailboxLossSecs) {
      reset_due = true;
    }
  } else if (polled && polled->status == 200 && link.gone_since) {
    link.gone_since.reset();
    dirty_ = true;
  }

  // A failed poll changes nothing else: what the phone sent waits at the
  // relay, since recv_last moves only past envelopes that opened.
  std::optional<std::int64_t> refused;
  if (polled && polled->status == 200) refused = open_envelopes(link, polled->body, now);

  refresh_ask_cards(link);

  if (!reset_due && secs_since(now, link.last_post) >= kKeepaliveIdleSecs) {
    const MonoTime mono = env_.mono();
    if (!last_keepalive_ || mono - *last_keepalive_ >= kKeepaliveRetry) {
      last_keepalive_ = mono;
      (void)send(link, typed_message("keepalive"), kInfoLifetimeSecs);
    }
  }
  if (!reset_due && !refused && dirty_) {
    save_phone_link_state(folder_, state_);
    dirty_ = false;
  }

  if (reset_due) return reset_for_mailbox_loss();
  if (refused) drop_refused_link(*refused);
}

std::optional<std::int64_t> PhoneLinkRunner::open_envelopes(LinkPaired& link, const Json& body, std::int64_t now) {
  const Json* list = body.find("envelopes");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<Envelope> envelopes;
  for (const Json& element : list->as_array()) {
    if (std::optional<Envelope> envelope = read_envelope(element)) envelopes.push_back(std::move(*envelope));
  }
  // In the relay's order a relay could list 3 before 2 and so make the link
  // pass over the phone's message 2 for good. Sorted, it can neither reorder
  // the phone's messages nor drop one; of two with the same number only the
  // first opens.
  std::stable_sort(envelopes.begin(), envelopes.end(),
                   [](const Envelope& a, const Envelope& b) { return a.seq < b.seq; });

  for (const Envelope& envelope : envelopes) {
    if (envelope.exp < now - kEnvelopeLateSecs || envelope.exp > now + kEnvelopeAheadSecs) continue;
    if (envelope.seq <= link.recv_last) continue;
    const std::optional<std::string> plain = open_envelope(link.p2d, link.mb, envelope);
    if (!plain) continue;
    link.recv_last = envelope.seq;
    dirty_ = true;
    // A plaintext that repeats a member could be read two ways, so it is
    // no message at all; its envelope stays consumed.
    const auto message = parse_json(*plain);
    if (!message || has_repeated_member(*message)) continue;
    if (std::optional<std::int64_t> limit = handle_message(link, *message, now)) return limit;
  }
  return std::nullopt;
}

void PhoneLinkRunner::refresh_ask_cards(LinkPaired& link) {
  for (auto& [id, shown] : shown_asks_) {
    const MonoTime mono = env_.mono();
    if (shown.sent && mono - *shown.sent < kCardRefresh) continue;
    if (send(link, shown.card, kCardLifetimeSecs)) shown.sent = env_.mono();
  }
}

void PhoneLinkRunner::reset_for_mailbox_loss() {
  state_ = LinkUnpaired{};
  base_.clear();
  clear_shown();
  (void)write_secret_file_atomic(phone_link_state_path(folder_), kGoneAtRelayState);
  status_->apply({.kind = PhoneStatusUpdate::Kind::GoneAtRelay});
  send_event(phone_event::GoneAtRelay{});
  fast_refreshes_ = kFastRefreshes;
}

void PhoneLinkRunner::drop_refused_link(std::int64_t limit) {
  if (const auto* paired = std::get_if<LinkPaired>(&state_)) {
    queue_link_unpair(folder_, paired->relay, paired->mb, paired->sig_seed, env_);
  }
  state_ = LinkUnpaired{};
  base_.clear();
  clear_shown();
  save_phone_link_state(folder_, state_);
  status_->apply({.kind = PhoneStatusUpdate::Kind::RefusedByPhone, .limit = limit});
  fast_refreshes_ = kFastRefreshes;
}

void PhoneLinkRunner::handle(phone_command::Asks& command) {
  current_asks_.clear();
  for (const AskSummary& ask : command.asks) current_asks_[ask.ask_id] = {ask.action_hash, ask.tier};
  auto* link = std::get_if<LinkPaired>(&state_);
  if (link == nullptr) return;
  dirty_ = false;

  for (const AskSummary& ask : command.asks) {
    if (shown_asks_.contains(ask.ask_id)) continue;
    // A card that did not reach the relay stays out of the table and goes
    // with the next list; the phone is woken only for one that arrived.
    if (!send(*link, ask.card, kCardLifetimeSecs)) continue;
    (void)relay_mailbox_request(env_, link->relay, link->sig_seed, "POST", "/r/" + link->mb + "/notify", "");
    shown_asks_[ask.ask_id] = ShownAskCard{ask.action_hash, ask.tier, ask.card, env_.mono()};
  }

  for (auto it = shown_asks_.begin(); it != shown_asks_.end();) {
    const bool listed = std::any_of(command.asks.begin(), command.asks.end(),
                                    [&](const AskSummary& ask) { return ask.ask_id == it->first; });
    if (listed) {
      ++it;
      continue;
    }
    Json done = typed_message("ask_done");
    done.set("id", it->first);
    it = shown_asks_.erase(it);
    (void)send(*link, done, kCardLifetimeSecs);
  }
  if (dirty_) save_phone_link_state(folder_, state_);
  dirty_ = false;
}

void PhoneLinkRunner::handle(phone_command::Info& command) {
  auto* link = std::get_if<LinkPaired>(&state_);
  if (link == nullptr) return;
  const MonoTime mono = env_.mono();
  const std::int64_t now = env_.now();
  const bool due = !last_info_refresh_ ||
                   mono - *last_info_refresh_ >= (fast_refreshes_ > 0 ? kInfoFastRefresh : kInfoSlowRefresh);
  const std::array<const Json*, kInfoSlots> cards = {&command.cards.status, &command.cards.activity,
                                                     &command.cards.brief,
                                                     command.cards.hello ? &*command.cards.hello : nullptr};
  for (std::size_t slot = 0; slot < cards.size(); ++slot) {
    if (cards[slot] == nullptr) continue;
    const Json& card = *cards[slot];
    if (!due && info_slots_[slot] && *info_slots_[slot] == card) continue;
    std::erase_if(link->info_exp, [&](std::int64_t exp) { return exp <= now; });
    // The budget bounds what the phone must take in any 30 s; the card
    // waits for a later command and its slot keeps the old one.
    if (link->info_exp.size() >= kInfoBudget) continue;
    if (send(*link, card, kInfoLifetimeSecs)) {
      link->info_exp.push_back(now + kInfoLifetimeSecs);
      info_slots_[slot] = card;
    }
  }
  if (due) {
    last_info_refresh_ = mono;
    fast_refreshes_ = std::max(0, fast_refreshes_ - 1);
  }
  save_phone_link_state(folder_, state_);
  dirty_ = false;
}

}  // namespace korva
