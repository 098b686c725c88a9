#pragma once
// The service's background subsystems as start-up sees them: the relay-unpair
// queue, the phone link of the data folder, the team hub and the credential
// broker. Each runs on threads of its own and never touches the engine; the
// request loop keeps their handles. Until a subsystem is built, its start
// function here is a stand-in that starts nothing and gives no handle, and
// the service runs without it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/broker/broker_state.hpp"
#include "core/broker/copy_store.hpp"
#include "core/relay/phone_link.hpp"
#include "core/relay/phone_link_thread.hpp"
#include "core/relay/relay_unpair.hpp"

namespace korva {

// The queues between the request loop and the team hub thread.
struct TeamHubLink {};

// The broker's shared state, present only while the broker runs.
struct BrokerHandle {
  // The saved copies of documents; the broker's threads add to it and the
  // request loop prunes, reports and exports it, each under its lock.
  std::shared_ptr<CopyStore> copies;
  std::shared_ptr<BrokerState> state;
};

// One second-key holder's phone link, and the links by holder id.
struct HolderLink {};
using HolderLinks = std::map<std::string, HolderLink>;

struct Engine;
class SqliteDb;

struct BackgroundHandles {
  std::optional<PhoneLinkHandle> phone_link;
  std::optional<TeamHubLink> team_hub;
  std::optional<BrokerHandle> broker;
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

// Starts the team hub thread when team.json configures a team.
std::optional<TeamHubLink> start_team_hub(const std::filesystem::path& data_dir);

// Starts the broker on `broker_port` when one is given; it reaches the
// service only through the local API on `service_port` with the connector
// token.
// Brings the holders' phone links in line with the second-key settings in
// force: a link for each listed holder, none for anyone else.
void sync_second_key_links(HolderLinks& links, const Engine& engine, const std::filesystem::path& data_dir);

std::optional<BrokerHandle> start_broker(std::uint16_t service_port, const std::string& connector_token,
                                         std::optional<std::uint16_t> broker_port);

}  // namespace korva
