#include "korvad/phone_events.hpp"

#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/broker/call/broker_path.hpp"
#include "core/broker/copies/held_drafts.hpp"
#include "core/broker/coverage.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/transport/broker_state.hpp"
#include "core/broker/transport/upstream.hpp"
#include "core/engine/activity.hpp"
#include "core/engine/ask_wait.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_answer.hpp"
#include "core/engine/kill.hpp"
#include "core/engine/pass_store.hpp"
#include "core/relay/phone_ask_card.hpp"
#include "core/relay/phone_cards.hpp"

namespace korva {
namespace {

constexpr std::string_view kPhoneChannel = "phone";
constexpr std::string_view kMailService = service_name(FixedService::Gmail);
constexpr std::string_view kDraftsPath = "/gmail/v1/users/me/drafts/";

std::optional<WaitChoice> phone_wait_choice(std::string_view wait) {
  if (wait == "2m") return WaitChoice::of(WaitChoiceKind::Min2);
  if (wait == "15m") return WaitChoice::of(WaitChoiceKind::Min15);
  if (wait == "1h") return WaitChoice::of(WaitChoiceKind::Hour1);
  if (wait == "until") return WaitChoice::of(WaitChoiceKind::UntilAnswered);
  return std::nullopt;
}

// The draft id as one path segment. The id is the mail service's (or the
// last segment of a path the broker already encoded), so every byte that
// could end the segment, start a query or break the request line is
// encoded; "%" stays, so an id that arrived encoded is sent as it came.
std::string draft_segment(std::string_view draft_id) {
  std::string out;
  out.reserve(draft_id.size());
  for (const char c : draft_id) {
    if (c == '%') {
      out += c;
    } else {
      out += percent_encode_byte(static_cast<unsigned char>(c));
    }
  }
  return out;
}

bool delete_at_mail_service(BrokerState& broker, const ReadyDraft& draft) {
  std::optional<std::string> vault_name;
  {
    const std::lock_guard lock(broker.connections.mutex);
    const auto found = broker.connections.by_id.find(draft.conn);
    if (found != broker.connections.by_id.end()) vault_name = found->second.vault_name;
  }
  if (!vault_name) return false;
  const std::optional<std::string> key = vault_secret(broker, *vault_name);
  if (!key) return false;
  const std::string path = std::string(kDraftsPath) + draft_segment(draft.draft_id);
  const auto reply = send_upstream(broker, kMailService, "DELETE", path, *key, "", "application/json");
  if (!reply) return false;
  // A draft the service no longer has is as good as deleted.
  return (reply->status >= 200 && reply->status <= 299) || reply->status == 404;
}

void handle_digest(const phone_event::Digest& event, PhoneEventsState& state,
                   const std::shared_ptr<BrokerState>& broker) {
  if (!broker) return;
  std::vector<ReadyDraft> drafts = select_ready_drafts(broker->held_drafts, ReadyDraftFilter{event.id, event.ids});
  if (!event.discard) {
    for (const ReadyDraft& draft : drafts) (void)keep_held_draft(broker->held_drafts, draft.id);
    return;
  }
  if (drafts.empty()) return;
  (void)state.digests.start(broker, std::move(drafts));
}

// Applies one event; gives true when the cards should go again at once.
bool apply_event(Engine& engine, const PhoneEvent& event, PhoneEventsState& state, std::int64_t now,
                 const std::shared_ptr<BrokerState>& broker) {
  return std::visit(
      [&](const auto& e) -> bool {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, phone_event::Answer>) {
          (void)engine_answer_with_device(engine, e.ask, e.yes, false, now, kPhoneChannel, e.device);
        } else if constexpr (std::is_same_v<T, phone_event::Wait>) {
          if (const std::optional<WaitChoice> choice = phone_wait_choice(e.wait)) {
            (void)change_ask_wait(engine, e.id, *choice);
          }
        } else if constexpr (std::is_same_v<T, phone_event::Stop>) {
          (void)engine_kill(engine, now);
        } else if constexpr (std::is_same_v<T, phone_event::KorvaResume>) {
          supervision_resume(engine, now);
        } else if constexpr (std::is_same_v<T, phone_event::ResumeAll>) {
          if (resume_after_kill(engine, now)) {
            Json body = Json::object();
            body.set("event", "resume");
            body.set("via", "phone (passkey)");
            append_engine_log(engine, "config-change", body, now);
          }
          return true;
        } else if constexpr (std::is_same_v<T, phone_event::GoneAtRelay>) {
          Json body = Json::object();
          body.set("step", "gone_at_relay");
          append_engine_log(engine, "phone", body, now);
        } else if constexpr (std::is_same_v<T, phone_event::ApproverStopped>) {
          // Only a second-key holder's phone stops approving; the owner's
          // link never means anything by it.
        } else if constexpr (std::is_same_v<T, phone_event::PassRevoke>) {
          const OwnerKey* key = engine.owner_key ? &*engine.owner_key : nullptr;
          (void)revoke_pass(engine.passes, engine.log, key, e.id, now);
        } else if constexpr (std::is_same_v<T, phone_event::Digest>) {
          handle_digest(e, state, broker);
          return true;
        }
        return false;
      },
      event);
}

std::vector<AskSummary> open_ask_summaries(const Engine& engine) {
  std::vector<AskSummary> list;
  const AskMap& asks = engine.asks.asks;
  for (const std::string& id : asks.unclosed()) {
    const Ask& ask = asks.at(id);
    if (is_open_status(ask.status)) list.push_back(phone_ask_summary(ask));
  }
  return list;
}

}  // namespace

PhoneBrokerParts phone_broker_parts(Engine& engine, BrokerState* broker, std::int64_t now) {
  PhoneBrokerParts parts;
  if (broker != nullptr) parts.digest = next_ready_draft_json(broker->held_drafts, kPhoneDigestDrafts);
  const RecentDecisions recent = scan_recent_decisions(engine.log, now);
  parts.coverage = coverage_json(broker, recent.services, recent.browser_extension);
  return parts;
}

PhoneDigestWorkers::PhoneDigestWorkers() : PhoneDigestWorkers(make_channel<bool>()) {}

PhoneDigestWorkers::PhoneDigestWorkers(Channel<bool> channel)
    : done_sender_(std::move(channel.sender)), done_(std::move(channel.receiver)) {}

bool PhoneDigestWorkers::start(std::shared_ptr<BrokerState> broker, std::vector<ReadyDraft> drafts) {
  try {
    std::thread([broker = std::move(broker), drafts = std::move(drafts), done = done_sender_]() mutable {
      try {
        discard_ready_drafts(*broker, drafts);
      } catch (const std::exception&) {
      }
      (void)done.send(true);
    }).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::size_t PhoneDigestWorkers::take_finished() {
  std::size_t finished = std::exchange(waited_, 0);
  while (done_.try_recv()) ++finished;
  return finished;
}

bool PhoneDigestWorkers::wait_finished(std::chrono::milliseconds wait) {
  if (!done_.recv_for(wait)) return false;
  ++waited_;
  return true;
}

void discard_ready_drafts(BrokerState& broker, const std::vector<ReadyDraft>& drafts) {
  for (const ReadyDraft& draft : drafts) {
    if (delete_at_mail_service(broker, draft)) (void)discard_held_draft(broker.owned, broker.held_drafts, draft);
  }
}

void handle_phone_events(Engine& engine, PhoneLink& link, PhoneEventsState& state,
                         std::chrono::steady_clock::time_point instant, std::int64_t now, std::int64_t utc_offset,
                         const std::shared_ptr<BrokerState>& broker) {
  PhoneTimers& timers = state.timers;
  while (std::optional<PhoneEvent> event = link.try_recv_event()) {
    if (apply_event(engine, *event, state, now, broker)) timers.cards_sent.reset();
  }
  if (state.digests.take_finished() > 0) timers.cards_sent.reset();

  const PhoneStatus status = link.clone_status();
  if (!phone_timers_paired(timers, status.state == "paired")) return;

  if (phone_refresh_due(timers.asks_sent, instant, kPhoneAsksRefresh)) {
    timers.asks_sent = instant;
    (void)update_ask_timeouts(engine.asks, now);
    (void)link.send_asks(open_ask_summaries(engine));
  }

  if (phone_refresh_due(timers.cards_sent, instant, kPhoneCardsRefresh)) {
    timers.cards_sent = instant;
    (void)link.send_info(
        phone_info_cards(engine, phone_broker_parts(engine, broker.get(), now), status.passkey, now, utc_offset));
  }
}

}  // namespace korva
