#include "korvad/background.hpp"

namespace korva {

void start_relay_unpair(const std::filesystem::path&, std::int64_t) {}

void queue_relay_unpair(const std::filesystem::path&, const std::filesystem::path&, std::int64_t) {}

void start_relay_unpair_worker(const std::filesystem::path&) {}

std::optional<PhoneLinkHandle> start_phone_link(const std::filesystem::path&) { return std::nullopt; }

std::optional<TeamHubLink> start_team_hub(const std::filesystem::path&) { return std::nullopt; }

void sync_second_key_links(HolderLinks&, const Engine&, const std::filesystem::path&) {}

std::optional<BrokerHandle> start_broker(std::uint16_t, const std::string&, std::optional<std::uint16_t>) {
  return std::nullopt;
}

}  // namespace korva
