#include "korvad/background.hpp"

#include <pthread.h>

#include <thread>
#include <utility>

#include "core/broker/broker_start.hpp"
#include "core/engine/engine.hpp"
#include "korvad/service_helpers.hpp"

namespace korva {

void start_relay_unpair(const std::filesystem::path& data_dir, SqliteDb* ledger, std::int64_t now) {
  // The prune runs before the request loop opens any group commit, so each
  // given-up entry is durable as soon as it is appended.
  (void)prune_relay_unpair_queue(data_dir, ledger, now);
  start_relay_unpair_worker(data_dir);
}

std::optional<TeamHubLink> start_team_hub(const std::filesystem::path& data_dir) {
  std::optional<HubNode> node = open_hub(data_dir);
  if (!node) return std::nullopt;
  auto asks = make_channel<HubAsk>();
  auto outcomes = make_channel<HubOutcome>();
  // The thread owns the node and its keys. It is not joined: a request to
  // the hub may hold it for a while, and it ends by itself at its next
  // receive or send once the loop's ends are gone.
  std::thread thread(run_hub_worker, std::move(*node), std::move(asks.receiver), std::move(outcomes.sender));
  // Named so that a look at the process's threads tells whether a team hub
  // runs.
  ::pthread_setname_np(thread.native_handle(), "korva-hub");
  thread.detach();
  return TeamHubLink{std::move(asks.sender), std::move(outcomes.receiver)};
}

std::optional<BrokerHandle> start_broker(const std::filesystem::path& data_dir, std::uint16_t service_port,
                                         const std::string& connector_token, Engine* engine,
                                         CancelProviders& service_providers,
                                         std::optional<std::uint16_t> broker_port,
                                         std::span<const StoreFault> settings_damage) {
  if (!broker_port) return std::nullopt;
  BrokerStartArgs args;
  args.data_dir = data_dir;
  args.service_port = service_port;
  args.connector_token = connector_token;
  args.broker_port = *broker_port;
  args.engine_providers = engine != nullptr ? &engine->effects.cancel_providers : nullptr;
  args.service_providers = &service_providers;
  // The operator's upstream addresses: KORVA_BROKER_UPSTREAM_ and the
  // service id in upper case.
  args.upstream_override = [](std::string_view service) {
    std::string name = "KORVA_BROKER_UPSTREAM_";
    for (const char c : service) name += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    return env_var_opt(name.c_str());
  };
  if (auto ca = env_var_opt("KORVA_BROKER_UPSTREAM_CA")) args.upstream_ca_file = std::filesystem::path(*ca);
  args.allow_plain_upstream = env_flag_on(env_var_opt("KORVA_BROKER_ALLOW_PLAIN_UPSTREAM"));

  auto started = launch_broker(args);
  if (!started) {
    if (!started.error().empty()) say_line(data_dir, started.error());
    return std::nullopt;
  }
  std::optional<std::string> vault_damage;
  for (const StoreFault& fault : settings_damage) {
    // Already named with the other settings files.
    const std::string why = fault.fault.starts_with("it ") ? fault.fault.substr(3) : fault.fault;
    if (fault.file == "vault.json") vault_damage = why;
    if (fault.file == "crypto.json") {
      // Whatever of it was read is not trusted: no pair is listed, so no
      // order passes.
      std::lock_guard lock(started->state->orders.policy_mutex);
      started->state->orders.policy = Policy{};
    }
  }
  {
    std::lock_guard lock(started->state->vault.mutex);
    if (vault_damage && started->state->vault.vault) {
      started->state->vault.vault->mark_broken("vault.json " + *vault_damage);
    } else if (auto broken = started->state->vault.vault ? started->state->vault.vault->broken() : std::nullopt) {
      say_line(data_dir, "korvad: broker: the key vault is broken: " + *broken +
                             "; vault.json is kept as it is, and brokered calls and new stand-ins are refused until "
                             "a new vault is started (POST /v1/broker/vault/new)");
    }
  }
  BrokerHandle handle;
  handle.copies = started->state->copies;
  handle.state = std::move(started->state);
  handle.port = started->port;
  handle.ca_path = std::move(started->ca_path);
  handle.data_dir = data_dir;
  return handle;
}

}  // namespace korva
