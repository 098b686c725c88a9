#include "korvad/background.hpp"

namespace korva {

void start_relay_unpair(const std::filesystem::path& data_dir, SqliteDb* ledger, std::int64_t now) {
  // The prune runs before the request loop opens any group commit, so each
  // given-up entry is durable as soon as it is appended.
  (void)prune_relay_unpair_queue(data_dir, ledger, now);
  start_relay_unpair_worker(data_dir);
}

std::optional<TeamHubLink> start_team_hub(const std::filesystem::path&) { return std::nullopt; }

void sync_second_key_links(HolderLinks&, const Engine&, const std::filesystem::path&) {}

std::optional<BrokerHandle> start_broker(std::uint16_t, const std::string&, std::optional<std::uint16_t>) {
  return std::nullopt;
}

}  // namespace korva
