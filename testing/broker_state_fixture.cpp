#include "testing/broker_state_fixture.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>

namespace korva::testing {

BrokerStateFixture::BrokerStateFixture() {
  std::filesystem::create_directories(dir / "data");
  state->vault.vault = std::make_unique<DpapiVault>(dir / "data" / "vault.json", dir / "keys" / "user-protect.key");
  auto counter = resolves;
  auto system = state->outbound.resolve;
  state->outbound.resolve = [counter, system](const std::string& host, std::uint16_t port) {
    ++*counter;
    return system(host, port);
  };
}

void BrokerStateFixture::put_key(std::string_view vault_name, std::string_view key) {
  std::lock_guard lock(state->vault.mutex);
  (void)state->vault.vault->put(vault_name, as_bytes(key));
}

void BrokerStateFixture::plain_upstream(std::string_view service, std::uint16_t port) {
  state->upstreams.insert_or_assign(std::string(service), "http://127.0.0.1:" + std::to_string(port));
}

void BrokerStateFixture::resolve_to(std::uint16_t port) {
  auto counter = resolves;
  state->outbound.resolve = [counter, port](const std::string&, std::uint16_t) {
    ++*counter;
    SocketAddress address;
    auto* in = reinterpret_cast<sockaddr_in*>(&address.storage);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in->sin_port = htons(port);
    address.size = sizeof(sockaddr_in);
    return std::expected<std::vector<SocketAddress>, std::string>(std::vector<SocketAddress>{address});
  };
}

}  // namespace korva::testing
