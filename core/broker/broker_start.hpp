#pragma once
// Starting the credential broker: its certificates and TLS set-up, the
// listener on 127.0.0.1, the upstream table, the broker's files in the data
// folder, the shared state, the cancel providers and the accept thread. The
// service starts it once; tests start it in-process with their own request
// handler, upstreams and time-outs.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/broker/broker_pipeline.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/broker/transport/broker_listener.hpp"
#include "core/broker/transport/broker_state.hpp"
#include "core/model/cancel_provider.hpp"
#include "core/platform/user_protect.hpp"

namespace korva {

inline constexpr std::string_view kCryptoPolicyFile = "crypto.json";
inline constexpr std::string_view kLossesFile = "losses.db";

// The fixed services in the order their upstream entries are made, and the
// services that get a cancel provider, in the order they are registered
// (exchange profiles follow both).
inline constexpr FixedService kFixedUpstreamServices[] = {FixedService::Gmail, FixedService::Drive, FixedService::Docs,
                                                          FixedService::Meta};
inline constexpr FixedService kCancelServices[] = {FixedService::Gmail, FixedService::Drive, FixedService::Meta,
                                                   FixedService::Stripe};

// The built-in base address of a fixed service's public API; empty for any
// other id.
std::string_view builtin_upstream(std::string_view service);

// The operator's replacement base address of a service, when one is set.
using UpstreamOverride = std::function<std::optional<std::string>(std::string_view service)>;

struct BrokerStartArgs {
  std::filesystem::path data_dir;
  std::uint16_t service_port = 0;
  std::string connector_token;
  // 0 lets the system choose.
  std::uint16_t broker_port = 0;
  // The open engine's providers, when an engine is open; each broker
  // provider is put into it under its service id.
  CancelProviders* engine_providers = nullptr;
  // The service's own copy of the providers, which it gives to every engine
  // it opens later.
  CancelProviders* service_providers = nullptr;
  // None: every service uses its built-in address.
  UpstreamOverride upstream_override;
  // A PEM file of extra CA certificates for upstream TLS.
  std::optional<std::filesystem::path> upstream_ca_file;
  bool allow_plain_upstream = false;
  BrokerTimeouts timeouts;
  // None: handle_broker_request.
  BrokerRequestHandler handler;
  // The user's protection key of the vault.
  std::filesystem::path user_key_path = user_protect_key_path();
};

struct BrokerStarted {
  std::shared_ptr<BrokerState> state;
  // The port the listener is bound to.
  std::uint16_t port = 0;
  // broker-ca.pem in the data folder.
  std::filesystem::path ca_path;
};

// Starts the broker. A failure gives the line to print and log ("korvad:
// broker TLS: …", "korvad: broker bind: …"), or the empty text when the
// failure is silent. Nothing is printed on success; each upstream override
// in force is noted in korvad.log with its service and address.
std::expected<BrokerStarted, std::string> launch_broker(const BrokerStartArgs& args);

}  // namespace korva
