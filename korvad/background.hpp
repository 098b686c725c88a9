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

#include "core/broker/copy_store.hpp"
#include "core/relay/phone_link.hpp"

namespace korva {

// The phone link of the data folder: its command sender, event queue and
// shared status.
struct PhoneLinkHandle {
  std::shared_ptr<PhoneLink> link;
};

// The queues between the request loop and the team hub thread.
struct TeamHubLink {};

// The broker's shared state, present only while the broker runs.
struct BrokerHandle {
  // The saved copies of documents; the broker's threads add to it and the
  // request loop prunes, reports and exports it, each under its lock.
  std::shared_ptr<CopyStore> copies;
};

// One second-key holder's phone link, and the links by holder id.
struct HolderLink {};
using HolderLinks = std::map<std::string, HolderLink>;

struct Engine;

struct BackgroundHandles {
  std::optional<PhoneLinkHandle> phone_link;
  std::optional<TeamHubLink> team_hub;
  std::optional<BrokerHandle> broker;
};

// Gives up queued relay unpairs that are 30 days old and starts the worker
// that sends the rest. `now` is Unix seconds.
void start_relay_unpair(const std::filesystem::path& data_dir, std::int64_t now);

// Queues the paired mailbox of the link kept in `link_dir` for removal at its
// relay, in the queue file of `data_dir`. `now` is Unix seconds.
void queue_relay_unpair(const std::filesystem::path& link_dir, const std::filesystem::path& data_dir,
                        std::int64_t now);

// Starts the worker that sends the queued relay unpairs, when any are queued.
void start_relay_unpair_worker(const std::filesystem::path& data_dir);

// Starts the phone link for the pairing kept in the data folder.
std::optional<PhoneLinkHandle> start_phone_link(const std::filesystem::path& data_dir);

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
