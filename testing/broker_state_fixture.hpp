#pragma once
// A broker state for in-process tests of forwarding and cancels: a real key
// vault in a temporary folder, an upstream table that the test fills with
// the addresses of its fake upstreams, and a resolver that sends every name
// to one loopback port, so a base address may name "localhost:443" while
// the fake listens elsewhere.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/transport/broker_state.hpp"
#include "testing/temp_dir.hpp"

namespace korva::testing {

struct BrokerStateFixture {
  TempDir dir;
  std::shared_ptr<BrokerState> state = std::make_shared<BrokerState>();
  // How many times the resolver was asked.
  std::shared_ptr<int> resolves = std::make_shared<int>(0);

  BrokerStateFixture();

  // Stores a real key in the vault under the name.
  void put_key(std::string_view vault_name, std::string_view key);
  // The service's base address "http://127.0.0.1:<port>".
  void plain_upstream(std::string_view service, std::uint16_t port);
  // Every name the client resolves leads to 127.0.0.1 and this port.
  void resolve_to(std::uint16_t port);
};

}  // namespace korva::testing
