#pragma once
// The service's background subsystems as start-up sees them: the relay-unpair
// queue, the phone link of the data folder, the team hub and the credential
// broker. Each runs on threads of its own and never touches the engine; the
// request loop keeps their handles. Until a subsystem is built, its start
// function here is a stand-in that starts nothing and gives no handle, and
// the service runs without it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/broker/copies/copy_store.hpp"
#include "core/broker/transport/broker_state.hpp"
#include "core/engine/effects.hpp"
#include "core/engine/store_check.hpp"
#include "core/relay/phone_link.hpp"
#include "core/relay/phone_link_thread.hpp"
#include "core/relay/phone_timers.hpp"
#include "core/relay/relay_unpair.hpp"
#include "hub/hub_worker.hpp"

namespace korva {

// The main loop's ends of the two unbounded channels to and from the team
// hub thread. Dropping them ends that thread.
struct TeamHubLink {
  ChannelSender<HubAsk> asks;
  ChannelReceiver<HubOutcome> outcomes;
};

// The running broker, present only while the broker runs.
struct BrokerHandle {
  // The saved copies of documents; the broker's threads add to it and the
  // request loop prunes, reports and exports it, each under its lock. The
  // same store as state->copies.
  std::shared_ptr<CopyStore> copies;
  // The state the broker's connection threads, its cancel providers and the
  // owner routes share.
  std::shared_ptr<BrokerState> state;
  // The port the broker listens on, and its CA certificate's file.
  std::uint16_t port = 0;
  std::filesystem::path ca_path;
  // The data folder, where the crypto policy route writes crypto.json.
  std::filesystem::path data_dir;
};

// One second-key holder's phone link, with the main loop's timers for what
// it feeds the holder's phone.
struct HolderLink {
  std::shared_ptr<PhoneLink> link;
  // When the waiting list and the cards last went to the link.
  PhoneTimers timers;
};

// What the last bringing of the holders' links in line saw.
enum class HolderSync : std::uint8_t {
  NoSettings = 0,  // no settings in force
  Settings = 1,    // settings in force, of synced_version
  Due = 2,         // bring them in line at the next chance, whatever the settings
};

// The second-key holders' phone links, one per listed holder, by holder id.
// The main loop owns them; the second-key routes and the loop's second-key
// step use them on the main thread.
struct HolderLinks {
  HolderSync synced = HolderSync::NoSettings;
  std::uint64_t synced_version = 0;
  std::map<std::string, HolderLink> links;
  // Starts the link of a holder's folder: the service's own link thread,
  // unless a test puts its own in.
  std::function<std::shared_ptr<PhoneLink>(const std::filesystem::path&)> start_link;
  // Starts sending the data folder's queue of relay unpairs.
  std::function<void(const std::filesystem::path&)> start_unpair_worker;
};

struct Engine;
class SqliteDb;

struct BackgroundHandles {
  std::optional<PhoneLinkHandle> phone_link;
  std::optional<TeamHubLink> team_hub;
  std::optional<BrokerHandle> broker;
  HolderLinks holder_links;
};

// The relay-unpair queue at start-up: gives up the queued unpairs that are
// 30 days old at `now` (Unix seconds), writing one "phone" entry for each
// into `ledger` when the engine is loaded, then starts a worker that sends
// the rest. Producers queue through queue_relay_unpair and start a worker
// through start_relay_unpair_worker (core/relay/relay_unpair.hpp).
void start_relay_unpair(const std::filesystem::path& data_dir, SqliteDb* ledger, std::int64_t now);

// The phone link of the data folder is started by start_phone_link
// (core/relay/phone_link_thread.hpp); its thread runs for the life of the
// process.

// Starts the team hub thread when team.json in the data folder configures a
// team (open_hub gives a node); none, silently, otherwise. The thread runs
// until the returned link is dropped.
std::optional<TeamHubLink> start_team_hub(const std::filesystem::path& data_dir);

// The second-key holders' links are brought in line with the settings by
// sync_second_key_links (korvad/second_key_links.hpp).

// Starts the broker on `broker_port` when one is given; it reaches the
// service only through the local API on `service_port` with the connector
// token. The broker's cancel providers go into `service_providers`, which
// the service gives to every engine it opens, and into the engine's own map
// when `engine` is open. The upstream overrides, their CA file and the
// plain-http permission come from the environment. A broker that cannot
// start says why on standard error and in korvad.log, and gives none. A
// vault.json the service's own check found damaged (`settings_damage`)
// marks the vault broken, and so does one the vault's check finds, which
// says so; a damaged crypto.json leaves the policy that lets no order pass.
std::optional<BrokerHandle> start_broker(const std::filesystem::path& data_dir, std::uint16_t service_port,
                                         const std::string& connector_token, Engine* engine,
                                         CancelProviders& service_providers,
                                         std::optional<std::uint16_t> broker_port,
                                         std::span<const StoreFault> settings_damage = {});

}  // namespace korva
