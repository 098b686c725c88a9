#include "korvad/second_key_links.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <variant>

#include "core/engine/answer.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/device.hpp"
#include "core/relay/phone_link_thread.hpp"
#include "core/relay/relay_unpair.hpp"

namespace korva {
namespace {

Json expired_body(const Pending& pending) {
  Json body = Json::object();
  body.set("ask_id", pending.ask_id);
  body.set("step", "expired");
  body.set("holder", nullptr);
  body.set("rule", pending.rule);
  return body;
}


using Instant = std::chrono::steady_clock::time_point;

std::shared_ptr<PhoneLink> start_link_of(HolderLinks& links, const std::filesystem::path& folder) {
  if (links.start_link) return links.start_link(folder);
  return start_phone_link(folder).link;
}

// Removes a holder's folder with everything in it. Only a folder named by
// a valid holder id directly inside a real "second-key" folder is touched:
// were "second-key" a symbolic link, the path would lead out of the data
// folder. A symbolic link inside is removed as a link, never followed.
void remove_holder_folder(const std::filesystem::path& data_dir, const std::string& holder_id) {
  if (!valid_holder_id(holder_id)) return;
  std::error_code ec;
  const std::filesystem::path parent = second_key_dir_file(data_dir, "");
  if (std::filesystem::symlink_status(parent.parent_path(), ec).type() != std::filesystem::file_type::directory) {
    return;
  }
  std::filesystem::remove_all(second_key_dir_file(data_dir, holder_id), ec);
}

Json given_body(const Pending& entry, bool yes, const std::string& holder_id) {
  Json body = Json::object();
  body.set("ask_id", entry.ask_id);
  body.set("step", yes ? "given" : "refused");
  body.set("holder", holder_id);
  body.set("rule", entry.rule);
  if (yes && entry.payee) body.set("payee", *entry.payee);
  return body;
}

Json holder_body(std::string_view step, const std::string& holder_id) {
  Json body = Json::object();
  body.set("step", step);
  body.set("holder", holder_id);
  return body;
}

Json closed_body(const std::string& ask_id) {
  Json body = Json::object();
  body.set("step", "closed");
  body.set("ask_id", ask_id);
  body.set("reason", kHolderStoppedReason);
  return body;
}

const std::filesystem::path& data_dir_or_empty(const Engine& engine) {
  static const std::filesystem::path none;
  return engine.data_dir ? *engine.data_dir : none;
}

// A holder's answer, taken only from a listed holder, for an entry that
// still waits, before its deadline; anything else changes nothing.
void take_holder_answer(Engine& engine, const std::string& holder_id, const phone_event::Answer& answer,
                        std::int64_t now) {
  SecondKeyState& state = engine.second_key;
  if (!find_second_key_holder(state.mode, holder_id)) return;
  if (now > state.clock) state.clock = now;
  const auto found = state.pending.find(answer.ask);
  if (found == state.pending.end() || found->second.deadline < state.clock) return;
  const Pending entry = found->second;
  second_key_pending_remove(state, entry.ask_id);
  log_second_key_event(engine.log, data_dir_or_empty(engine), given_body(entry, answer.yes, holder_id), state.clock);
  if (answer.yes) {
    if (entry.payee) state.known_payees.insert(*entry.payee);
    if (std::find(state.granted.begin(), state.granted.end(), entry.ask_id) == state.granted.end()) {
      state.granted.push_back(entry.ask_id);
    }
  }
  save_second_key_state(engine);
  (void)asks_answer(engine.asks, entry.ask_id, answer.yes, false, now, engine.log, data_dir_or_empty(engine),
                    "second_key");
}

// The events of one holder's link; true when the holder stopped.
bool drain_holder_events(Engine& engine, const std::string& holder_id, PhoneLink& link, std::int64_t now) {
  bool stopped = false;
  while (std::optional<PhoneEvent> event = link.try_recv_event()) {
    if (const auto* answer = std::get_if<phone_event::Answer>(&*event)) {
      take_holder_answer(engine, holder_id, *answer, now);
    } else if (std::holds_alternative<phone_event::GoneAtRelay>(*event)) {
      log_second_key_event(engine.log, data_dir_or_empty(engine), holder_body("gone_at_relay", holder_id), now);
      stopped = true;
    } else if (std::holds_alternative<phone_event::ApproverStopped>(*event)) {
      stopped = true;
    }
  }
  return stopped;
}

PhoneInfoCards holder_cards(const Engine& engine, const std::string& holder_id, const std::string& device,
                            std::string_view device_kind) {
  const std::optional<Holder> holder = find_second_key_holder(engine.second_key.mode, holder_id);
  PhoneInfoCards cards;
  cards.status = Json::object();
  cards.status.set("type", "status");
  cards.status.set("role", "second_key");
  cards.status.set("holder", holder ? holder->name : std::string());
  cards.status.set("mode", "calm");
  cards.status.set("waiting", static_cast<std::uint64_t>(engine.second_key.pending.size()));
  cards.activity = Json::object();
  cards.activity.set("type", "activity");
  cards.activity.set("items", Json::array());
  cards.brief = Json::object();
  cards.brief.set("type", "brief");
  cards.brief.set("role", "second_key");
  Json hello = Json::object();
  hello.set("type", "pc_hello");
  hello.set("v", 1);
  hello.set("name", device);
  hello.set("kind", device_kind);
  hello.set("role", "second_key");
  cards.hello = std::move(hello);
  return cards;
}

// What a paired holder's phone is fed in this pass.
void feed_holder(Engine& engine, const std::string& holder_id, HolderLink& holder, bool stopped,
                 const std::filesystem::path& data_dir, Instant instant, const AskCardBuilder& card) {
  // A status whose lock failed reads as the default, which is not paired.
  PhoneTimers& timers = holder.timers;
  if (!phone_timers_paired(timers, holder.link->clone_status().state == "paired")) return;
  if (interval_elapsed(timers.asks_sent, kHolderAsksEverySecs, instant)) {
    timers.asks_sent = instant;
    if (card) {
      (void)holder.link->send_asks(
          waiting_second_key_asks(engine.second_key, engine.asks.asks, card, cached_device_name(data_dir)));
    }
  }
  if (!stopped && interval_elapsed(timers.cards_sent, kHolderCardsEverySecs, instant)) {
    timers.cards_sent = instant;
    (void)holder.link->send_info(
        holder_cards(engine, holder_id, cached_device_name(data_dir), detect_device_kind()));
  }
}

// A holder who stopped leaves the settings, while there are settings that
// list it and a key to sign new ones; when none remains, nothing can give
// a second key any more, so every waiting action is closed.
void take_out_stopped_holder(Engine& engine, const std::string& holder_id, const std::filesystem::path& data_dir,
                             std::int64_t now) {
  append_second_key_stopped(data_dir, holder_id);
  SecondKeyState& state = engine.second_key;
  const Settings* current = state.mode.in_force();
  if (current == nullptr || !engine.owner_key || !find_second_key_holder(state.mode, holder_id)) return;

  Settings next = *current;
  std::erase_if(next.holders, [&](const Holder& holder) { return holder.id == holder_id; });
  next.version = next_second_key_version(current, engine.log);
  if (!save_second_key_settings(next, data_dir, *engine.owner_key)) return;
  log_second_key_event(engine.log, data_dir, holder_body("stopped", holder_id), now);
  log_second_key_event(engine.log, data_dir, second_key_settings_log_body(next), now);

  if (next.holders.empty()) {
    std::vector<std::string> closed;
    for (const auto& [ask_id, entry] : state.pending) closed.push_back(ask_id);
    for (const std::string& ask_id : closed) {
      second_key_pending_remove(state, ask_id);
      log_second_key_event(engine.log, data_dir, closed_body(ask_id), now);
      (void)asks_answer(engine.asks, ask_id, false, false, now, engine.log, data_dir, "second_key");
    }
    state.granted.clear();
  }
  save_second_key_state(engine);
  load_second_key(engine);
}

}  // namespace

Json second_key_settings_log_body(const Settings& settings) {
  Json body = Json::object();
  body.set("step", kSecondKeyStepSettings);
  body.set("version", settings.version);
  body.set("holders", static_cast<std::uint64_t>(settings.holders.size()));
  body.set("rules", second_key_rules_to_value(settings.rules));
  body.set("wait_minutes", settings.wait_secs / 60);
  return body;
}

void start_holder_unpair_worker(const HolderLinks& links, const std::filesystem::path& data_dir) {
  if (links.start_unpair_worker) return links.start_unpair_worker(data_dir);
  start_relay_unpair_worker(data_dir);
}

std::filesystem::path second_key_dir_file(const std::filesystem::path& data_dir, std::string_view name) {
  return data_dir / kSecondKeyDir / name;
}

std::vector<std::string> load_second_key_stopped(const std::filesystem::path& data_dir) {
  auto text = read_private_file(data_dir / kSecondKeyStoppedFile);
  if (!text) return {};
  auto value = parse_json(*text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> ids;
  for (const Json& element : value->as_array()) {
    if (!element.is_string()) return {};
    ids.push_back(element.as_string());
  }
  return ids;
}

void remove_second_key_stopped(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kSecondKeyStoppedFile, ec);
}

void append_second_key_stopped(const std::filesystem::path& data_dir, const std::string& holder_id) {
  Json::Array list;
  for (std::string& id : load_second_key_stopped(data_dir)) list.emplace_back(std::move(id));
  list.emplace_back(holder_id);
  (void)write_file_atomic(data_dir / kSecondKeyStoppedFile, json_compact(Json(std::move(list))));
}

void sync_second_key_links(HolderLinks& links, const Engine& engine, const std::filesystem::path& data_dir) {
  const Settings* in_force = engine.second_key.mode.in_force();
  const std::uint64_t version = in_force != nullptr ? in_force->version : 0;
  if (links.synced != HolderSync::Due) {
    const bool unchanged = (links.synced == HolderSync::Settings && in_force != nullptr &&
                            version == links.synced_version) ||
                           (links.synced == HolderSync::NoSettings && in_force == nullptr);
    if (unchanged) return;
  }
  links.synced = in_force != nullptr ? HolderSync::Settings : HolderSync::NoSettings;
  links.synced_version = version;

  const auto listed = [&](const std::string& id) {
    return in_force != nullptr && std::any_of(in_force->holders.begin(), in_force->holders.end(),
                                              [&](const Holder& holder) { return holder.id == id; });
  };
  const std::int64_t now = unix_now();
  for (auto it = links.links.begin(); it != links.links.end();) {
    if (listed(it->first)) {
      ++it;
      continue;
    }
    const std::string id = it->first;
    const std::filesystem::path folder = second_key_dir_file(data_dir, id);
    // The relay keeps the mailbox until told; the queue tells it even when
    // the relay cannot be reached right now.
    if (valid_holder_id(id)) queue_relay_unpair(folder, data_dir, now);
    start_holder_unpair_worker(links, data_dir);
    std::shared_ptr<PhoneLink> link = std::move(it->second.link);
    it = links.links.erase(it);
    if (link) (void)link->send_unpair();
    remove_holder_folder(data_dir, id);
  }
  if (in_force == nullptr) return;
  for (const Holder& holder : in_force->holders) {
    if (!valid_holder_id(holder.id) || links.links.contains(holder.id)) continue;
    const std::filesystem::path folder = second_key_dir_file(data_dir, holder.id);
    if (!create_private_dir(folder)) continue;
    std::shared_ptr<PhoneLink> link = start_link_of(links, folder);
    if (!link) continue;
    links.links.emplace(holder.id, HolderLink{.link = std::move(link)});
  }
}

const std::string& cached_device_name(const std::filesystem::path& data_dir) {
  static const std::string name = device_name(data_dir);
  return name;
}

bool interval_elapsed(const std::optional<Instant>& since, std::int64_t secs, Instant now) {
  return phone_refresh_due(since, now, std::chrono::seconds(secs));
}

std::optional<AskSummary> next_waiting_second_key_ask(const SecondKeyState& state, const AskMap& asks,
                                                      std::optional<std::string>& after,
                                                      const AskCardBuilder& card, const std::string& device) {
  auto it = after ? state.pending.upper_bound(*after) : state.pending.begin();
  for (; it != state.pending.end(); ++it) {
    const Ask* ask = asks.find(it->first);
    if (ask == nullptr) continue;
    after = it->first;
    AskSummary summary = card(*ask);
    if (summary.card.is_object()) {
      std::erase_if(summary.card.as_object(), [](const Json::Member& member) { return member.first == "script"; });
      Json second_key = Json::object();
      second_key.set("rule", it->second.rule);
      second_key.set("first_key_in", true);
      second_key.set("device", device);
      second_key.set("deadline", it->second.deadline);
      summary.card.set("second_key", std::move(second_key));
    }
    return summary;
  }
  after = std::nullopt;
  return std::nullopt;
}

std::vector<AskSummary> waiting_second_key_asks(const SecondKeyState& state, const AskMap& asks,
                                                const AskCardBuilder& card, const std::string& device) {
  std::vector<AskSummary> out;
  std::optional<std::string> after;
  while (std::optional<AskSummary> summary = next_waiting_second_key_ask(state, asks, after, card, device)) {
    out.push_back(std::move(*summary));
  }
  return out;
}

void second_key_step(Engine& engine, HolderLinks& links, const std::filesystem::path& data_dir, std::int64_t now,
                     Instant instant, const AskCardBuilder& card) {
  sync_second_key_links(links, engine, data_dir);
  if (links.links.empty() && engine.second_key.pending.empty()) return;
  expire_second_key_asks(engine, now);

  std::vector<std::string> stopped;
  for (auto& [holder_id, holder] : links.links) {
    if (!holder.link) continue;
    const bool holder_stopped = drain_holder_events(engine, holder_id, *holder.link, now);
    if (holder_stopped) stopped.push_back(holder_id);
    feed_holder(engine, holder_id, holder, holder_stopped, data_dir, instant, card);
  }
  for (const std::string& holder_id : stopped) take_out_stopped_holder(engine, holder_id, data_dir, now);
}

void expire_second_key_asks(Engine& engine, std::int64_t now) {
  SecondKeyState& state = engine.second_key;
  if (state.pending.empty()) return;
  if (now > state.clock) state.clock = now;

  bool removed = false;
  std::vector<std::string> expired;
  while (std::optional<Pending> pending = first_expired_pending(state, state.clock)) {
    second_key_pending_remove(state, pending->ask_id);
    log_second_key_event(engine.log, engine.data_dir.value_or(""), expired_body(*pending),
                         state.clock);
    expired.push_back(pending->ask_id);
    removed = true;
  }
  // A first key without its second one is a no: the action never runs.
  for (const std::string& ask_id : expired) {
    (void)asks_answer(engine.asks, ask_id, false, false, now, engine.log,
                      engine.data_dir.value_or(""), "second_key");
  }
  while (std::optional<std::string> gone = first_pending_without_open_ask(state, engine.asks.asks.kept())) {
    second_key_pending_remove(state, *gone);
    removed = true;
  }
  if (removed) save_second_key_state(engine);
}

}  // namespace korva
