#include "korvad/routes/broker.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/broker/broker_start.hpp"
#include "core/broker/copies/saved_copy.hpp"
#include "core/broker/copy_restore.hpp"
#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/services/preset.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"
#include "core/model/signed_records.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/random.hpp"
#include "core/policy/spend.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

constexpr std::size_t kMaxAccountLabel = 80;
constexpr std::size_t kMaxAgentName = 32;

// A member of the request body of the named JSON type; a body that is not
// an object, a missing member and one of another type all give none.
const Json* member_of(const Json& body, std::string_view name, Json::Type type) {
  const Json* v = body.is_object() ? body.find(name) : nullptr;
  if (v == nullptr) return nullptr;
  if (type == Json::Type::Int) return v->is_integer() ? v : nullptr;
  if (type == Json::Type::Float) return v->is_number() ? v : nullptr;
  return v->type() == type ? v : nullptr;
}

std::optional<std::string> text_member(const Json& body, std::string_view name) {
  const Json* v = member_of(body, name, Json::Type::String);
  return v ? std::optional<std::string>(v->as_string()) : std::nullopt;
}

ApiReply ok_reply(std::vector<Json::Member> extra = {}) {
  Json body = Json::object();
  body.set("ok", true);
  for (auto& [key, value] : extra) body.set(key, std::move(value));
  return ApiReply{200, std::move(body)};
}

std::size_t utf8_chars(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80) ++n;
  }
  return n;
}

// GET /v1/broker/status: the port, the CA certificate's path and how many
// stand-in keys are held now.
ApiReply status_route(const BrokerHandle& broker) {
  std::uint64_t standins = 0;
  {
    std::lock_guard lock(broker.state->standins.mutex);
    standins = broker.state->standins.entries.size();
  }
  std::optional<std::string> broken;
  {
    std::lock_guard lock(broker.state->vault.mutex);
    if (broker.state->vault.vault) broken = broker.state->vault.vault->broken();
  }
  Json body = Json::object();
  body.set("port", broker.port);
  body.set("ca", broker.ca_path.string());
  body.set("standins", standins);
  // A working vault keeps the reply as it always was.
  if (broken) {
    body.set("vault", "broken");
    body.set("vault_fault", *broken);
  }
  return ApiReply{200, std::move(body)};
}

// GET /v1/broker/copies: every stored copy in stored order; one whose
// signature or content fails is listed only as not ok.
ApiReply copies_route(const BrokerState& state) {
  Json list = Json::array();
  {
    const CopyStore& store = *state.copies;
    std::lock_guard lock(store.mutex);
    for (const SignedDoc& doc : store.docs) {
      Json item = Json::object();
      if (const auto copy = load_saved_copy(doc, store.owner_pubkey)) {
        item.set("id", copy->id);
        item.set("conn", copy->conn);
        item.set("doc_id", copy->doc_id);
        item.set("ts", copy->ts);
        item.set("chars", static_cast<std::uint64_t>(utf8_chars(copy->text)));
        item.set("ok", true);
      } else {
        item.set("ok", false);
      }
      list.push_back(std::move(item));
    }
  }
  Json body = Json::object();
  body.set("copies", std::move(list));
  return ApiReply{200, std::move(body)};
}

// GET /v1/broker/connections: the connections in id order; the vault name
// stays inside.
ApiReply connections_route(const BrokerState& state) {
  Json list = Json::array();
  {
    std::lock_guard lock(state.connections.mutex);
    for (const auto& [id, connection] : state.connections.by_id) {
      Json item = Json::object();
      item.set("id", id);
      item.set("service", connection.service);
      item.set("label", connection.account_label);
      item.set("agent_id", connection.agent_id);
      list.push_back(std::move(item));
    }
  }
  Json body = Json::object();
  body.set("connections", std::move(list));
  return ApiReply{200, std::move(body)};
}

Json optional_int(const std::optional<std::int64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json texts(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& text : list) out.push_back(Json(text));
  return out;
}

// POST /v1/broker/crypto-policy: the file first, then the live policy, so
// the policy in force is never one the file does not hold.
ApiReply crypto_policy_route(const BrokerHandle& broker, std::string_view text) {
  auto policy = parse_crypto_policy(text);
  if (!policy) return error_reply(400, "bad policy");
  Json file = Json::object();
  file.set("pairs", texts(policy->pairs));
  file.set("max_order_cents", optional_int(policy->max_order_cents));
  file.set("band_percent", policy->band_percent && std::isfinite(*policy->band_percent)
                               ? Json(*policy->band_percent)
                               : Json(nullptr));
  file.set("daily_loss_cap_cents", optional_int(policy->daily_loss_cap_cents));
  file.set("demo", texts(policy->demo));
  if (auto written = write_file_atomic(broker.data_dir / kCryptoPolicyFile, json_pretty(file)); !written) {
    Json body = Json::object();
    body.set("error", "crypto.json could not be written: " + written.error().text());
    return ApiReply{500, std::move(body)};
  }
  {
    std::lock_guard lock(broker.state->orders.policy_mutex);
    broker.state->orders.policy = std::move(*policy);
  }
  Json body = Json::object();
  body.set("ok", true);
  body.set("note", "the loss cap applies after the next restart");
  return ApiReply{200, std::move(body)};
}

// POST /v1/broker/crypto-price. A price of 0 or below would turn the band
// test off for every limit order, so only a finite number above 0 is kept.
ApiReply crypto_price_route(BrokerState& state, const Json& body) {
  const auto exchange = text_member(body, "exchange");
  const auto pair = text_member(body, "pair");
  const Json* price = member_of(body, "price", Json::Type::Float);
  if (!exchange || !pair || price == nullptr) return error_reply(400, "exchange, pair, price needed");
  const double value = price->is_float()  ? price->as_float()
                       : price->type() == Json::Type::Int ? static_cast<double>(price->as_int())
                                                           : static_cast<double>(price->as_uint());
  if (!std::isfinite(value) || value <= 0) return error_reply(400, "price must be a number above 0");
  {
    std::lock_guard lock(state.orders.prices_mutex);
    state.orders.prices.insert_or_assign(market_price_key(*exchange, *pair), value);
  }
  return ok_reply();
}

// POST /v1/broker/crypto-loss: a committed row in losses.db, which the
// daily loss cap counts.
ApiReply crypto_loss_route(BrokerState& state, const Json& body) {
  const auto exchange = text_member(body, "exchange");
  const Json* cents_member = member_of(body, "cents", Json::Type::Int);
  const auto cents = json_int64(cents_member);
  if (!exchange || !cents) return error_reply(400, "exchange and cents needed");
  Json failed = Json::object();
  failed.set("ok", false);
  if (!state.orders.losses) return ApiReply{500, failed};
  const auto id = reserve_spend(*state.orders.losses, "owner", *exchange, *cents, unix_now(), 0, std::nullopt,
                                std::nullopt);
  if (!id || !commit_spend(*state.orders.losses, *id)) return ApiReply{500, failed};
  return ok_reply();
}

bool valid_agent_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxAgentName) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The first characters of a text, counted as UTF-8 characters.
std::string cut_chars(const std::string& text, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80 && n++ == chars) return text.substr(0, i);
  }
  return text;
}

bool vault_put(BrokerState& state, const std::string& name, const std::string& secret) {
  std::lock_guard lock(state.vault.mutex);
  return state.vault.vault && state.vault.vault->put(name, as_bytes(secret)).has_value();
}

// Why the vault refuses everything, in the words the person reads; none
// while it works.
std::optional<ApiReply> vault_broken_reply(BrokerState& state) {
  std::optional<std::string> broken;
  {
    std::lock_guard lock(state.vault.mutex);
    if (state.vault.vault) broken = state.vault.vault->broken();
  }
  if (!broken) return std::nullopt;
  Json body = Json::object();
  body.set("error", "vault_broken");
  body.set("message", "The key vault is broken (" + *broken +
                          "). No key is stored or used until you start a new vault; the keys it held must then be "
                          "given again.");
  return ApiReply{503, std::move(body)};
}

// The service a vault name stands for: "<service>-main" for a stand-in's
// key, the connection's service for a login; none when nothing tells.
std::optional<std::string> service_of_vault_name(BrokerState& state, const std::string& name) {
  if (name.ends_with("-main")) return name.substr(0, name.size() - 5);
  std::lock_guard lock(state.connections.mutex);
  for (const auto& [id, connection] : state.connections.by_id) {
    if (connection.vault_name == name) return connection.service;
  }
  return std::nullopt;
}

// POST /v1/broker/vault/new: the person's choice to leave a broken vault
// behind. The old file is kept aside, the vault starts empty, and the reply
// names the keys that must be given again. A vault that works is never
// replaced this way.
ApiReply new_vault_route(BrokerState& state, std::int64_t now) {
  std::vector<std::string> names;
  std::expected<std::string, std::string> started;
  {
    std::lock_guard lock(state.vault.mutex);
    if (!state.vault.vault) return error_reply(404, "broker_not_enabled");
    if (!state.vault.vault->broken()) return error_reply(409, "vault_not_broken");
    names = state.vault.vault->stored_names();
    started = state.vault.vault->start_new(now);
  }
  if (!started) {
    Json body = Json::object();
    body.set("error", started.error());
    return ApiReply{500, std::move(body)};
  }
  Json keys = Json::array();
  Json services = Json::array();
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    keys.push_back(name);
    if (auto service = service_of_vault_name(state, name);
        service && std::find(seen.begin(), seen.end(), *service) == seen.end()) {
      seen.push_back(*service);
      services.push_back(*service);
    }
  }
  Json reply = Json::object();
  reply.set("ok", true);
  reply.set("set_aside", started->empty() ? Json(nullptr) : Json(*started));
  reply.set("keys", std::move(keys));
  reply.set("give_again", std::move(services));
  return ApiReply{200, std::move(reply)};
}

// POST /v1/broker/connect: a login held for one named agent. The reply
// carries the stand-in key, never the secret.
ApiReply connect_route(const BrokerHandle& broker, const Json& body) {
  BrokerState& state = *broker.state;
  const auto service = text_member(body, "service");
  const auto secret = text_member(body, "secret");
  const auto agent_name = text_member(body, "agent_name");
  if (!service || !secret || !agent_name) return error_reply(400, "service, secret and agent_name needed");
  if (!preset_for_service(*service)) return error_reply(400, "no_profile");
  if (!valid_agent_name(*agent_name)) return error_reply(400, "bad_agent_name");
  const std::string label = cut_chars(text_member(body, "account_label").value_or(""), kMaxAccountLabel);

  const Bytes random = random_bytes(6);
  const std::string id = hex_lower(random);
  const std::string vault_name = std::string(kConnectionVaultPrefix) + id;
  if (auto broken = vault_broken_reply(state)) return *broken;
  if (!vault_put(state, vault_name, *secret)) return error_reply(500, "the vault refused the login");

  const std::string standin = new_standin(state.standins, *service, vault_name);
  const std::string agent_id = "mcp:connect-" + *agent_name;
  {
    std::lock_guard lock(state.links.mutex);
    state.links.by_standin.insert_or_assign(standin, ConnectionLink{agent_id, id});
  }
  {
    std::lock_guard lock(state.connections.mutex);
    state.connections.by_id.insert_or_assign(id, Connection{*service, vault_name, label, agent_id});
  }
  Json reply = Json::object();
  reply.set("connection_id", id);
  reply.set("standin", standin);
  reply.set("agent_id", agent_id);
  reply.set("service", *service);
  reply.set("endpoint", "https://127.0.0.1:" + std::to_string(broker.port) + "/" + *service);
  reply.set("ca", broker.ca_path.string());
  return ApiReply{200, std::move(reply)};
}

// POST /v1/broker/undo: writes a saved copy back.
ApiReply undo_route(BrokerState& state, const Json& body) {
  const auto copy_id = text_member(body, "copy_id");
  if (!copy_id) return error_reply(400, "copy_id needed");
  const Json* force = member_of(body, "force", Json::Type::Bool);
  auto [status, reply] = restore_reply(restore_copy(state, *copy_id, force != nullptr && force->as_bool()));
  return ApiReply{static_cast<std::uint16_t>(status), std::move(reply)};
}

// POST /v1/broker/disconnect: the connection, its stand-in keys, its secret
// and what it owned go; its saved copies and held drafts stay.
ApiReply disconnect_route(BrokerState& state, const Json& body) {
  const auto id = text_member(body, "connection_id");
  if (!id) return error_reply(400, "connection_id needed");
  std::optional<Connection> removed;
  {
    std::lock_guard lock(state.connections.mutex);
    if (auto node = state.connections.by_id.extract(*id)) removed = std::move(node.mapped());
  }
  if (!removed) return error_reply(404, "unknown_connection");
  std::uint64_t stopped = 0;
  {
    std::lock_guard links(state.links.mutex);
    std::lock_guard standins(state.standins.mutex);
    for (auto it = state.links.by_standin.begin(); it != state.links.by_standin.end();) {
      if (it->second.connection_id != *id) {
        ++it;
        continue;
      }
      if (state.standins.entries.erase(it->first) > 0) ++stopped;
      it = state.links.by_standin.erase(it);
    }
  }
  {
    std::lock_guard lock(state.vault.mutex);
    if (state.vault.vault) (void)state.vault.vault->remove(removed->vault_name);
  }
  state.owned.drop_connection(*id);
  return ok_reply({{"stopped", Json(stopped)}});
}

bool standin_service(std::string_view service) {
  const FixedServiceRow* fixed = find_fixed_service(service);
  return (fixed != nullptr && fixed->own_standin) || lookup_profile(service) != nullptr;
}

// The engine's id of the registered agent a stand-in is made for, named by
// its id in agents.json ("cursor") or by the engine's id ("mcp:cursor");
// none for a name no registered agent has.
std::optional<std::string> registered_agent(const std::filesystem::path& data_dir, std::string_view name) {
  for (const Rec& rec : load_agent_registry(data_dir)) {
    std::string engine_id = engine_agent_id(rec.id);
    if (rec.id == name || engine_id == name) return engine_id;
  }
  return std::nullopt;
}

// POST /v1/broker/standin: stores a service's main key and gives a new
// stand-in key for it. An optional `agent` names the registered agent that
// will hold the key: its calls are then decided and asked about as that
// agent's, so the person sees which program made them.
ApiReply standin_route(const BrokerHandle& broker, const Json& body) {
  BrokerState& state = *broker.state;
  const auto service = text_member(body, "service");
  const auto secret = text_member(body, "secret");
  if (!service || !secret) return error_reply(400, "service and secret needed");
  if (!standin_service(*service)) return error_reply(400, "unknown service");
  std::string agent;
  if (const Json* named_member = body.find("agent"); named_member != nullptr && !named_member->is_null()) {
    // A name that matches no registered agent is refused rather than kept:
    // the key would otherwise ask under a name no screen knows.
    const auto named = text_member(body, "agent");
    const auto found = named ? registered_agent(broker.data_dir, *named) : std::nullopt;
    if (!found) return error_reply(400, "unknown agent");
    agent = *found;
  }
  const std::string vault_name = *service + "-main";
  if (auto broken = vault_broken_reply(state)) return *broken;
  if (!vault_put(state, vault_name, *secret)) return error_reply(500, "the vault refused the key");
  Json reply = Json::object();
  reply.set("standin", new_standin(state.standins, *service, vault_name, agent));
  reply.set("service", *service);
  if (!agent.empty()) reply.set("agent", agent);
  return ApiReply{200, std::move(reply)};
}

}  // namespace

namespace {

// The running broker, none while no broker runs.
const BrokerHandle* running_broker(const RouteCall& call) {
  const std::optional<BrokerHandle>& broker = call.context.background.broker;
  return broker && broker->state ? &*broker : nullptr;
}

// Even a path no route serves says that the broker is off, so the person
// learns what to change rather than that the path is wrong.
ApiReply broker_off() { return error_reply(404, "broker_not_enabled"); }

// The body as the broker's routes read it: the JSON value as it stands,
// null for a body that is not JSON.
Json broker_body(const RouteCall& call) { return parse_json(call.body_text).value_or(Json(nullptr)); }

}  // namespace

ApiReply broker_status_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? status_route(*broker) : broker_off();
}

ApiReply broker_copies_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? copies_route(*broker->state) : broker_off();
}

ApiReply broker_connections_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? connections_route(*broker->state) : broker_off();
}

ApiReply broker_crypto_policy_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? crypto_policy_route(*broker, call.body_text) : broker_off();
}

ApiReply broker_vault_new_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? new_vault_route(*broker->state, call.now) : broker_off();
}

ApiReply broker_crypto_price_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? crypto_price_route(*broker->state, broker_body(call)) : broker_off();
}

ApiReply broker_crypto_loss_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? crypto_loss_route(*broker->state, broker_body(call)) : broker_off();
}

ApiReply broker_connect_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? connect_route(*broker, broker_body(call)) : broker_off();
}

ApiReply broker_undo_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? undo_route(*broker->state, broker_body(call)) : broker_off();
}

ApiReply broker_disconnect_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? disconnect_route(*broker->state, broker_body(call)) : broker_off();
}

ApiReply broker_standin_route(RouteCall& call) {
  const BrokerHandle* broker = running_broker(call);
  return broker != nullptr ? standin_route(*broker, broker_body(call)) : broker_off();
}

// Any other method or path under /v1/broker/.
ApiReply broker_other_route(RouteCall& call) {
  return running_broker(call) != nullptr ? error_reply(404, "not_found") : broker_off();
}

}  // namespace korva
