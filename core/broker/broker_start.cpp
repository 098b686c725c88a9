#include "core/broker/broker_start.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

#include "core/broker/broker_cancel.hpp"
#include "core/broker/exchanges/profile_extra.hpp"
#include "core/broker/exchanges/profile_registry.hpp"
#include "core/broker/services/fixed_service.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/owner_key.hpp"

namespace korva {
namespace {

constexpr std::string_view kBrokerHost = "127.0.0.1";
constexpr int kListenBacklog = 128;

struct Listener {
  UniqueFd fd;
  std::uint16_t port = 0;
};

// Binds a listener on 127.0.0.1 and the port: every address the resolver
// gives is tried in turn. The error is the line to say, or the empty text
// when the bound address cannot be read back.
std::expected<Listener, std::string> bind_listener(std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int code = ::getaddrinfo(std::string(kBrokerHost).c_str(), service.c_str(), &hints, &found); code != 0) {
    return std::unexpected("korvad: broker bind: " + std::string(::gai_strerror(code)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
  std::string last_error = "no address to bind";
  for (const addrinfo* at = addresses.get(); at != nullptr; at = at->ai_next) {
    UniqueFd fd(::socket(at->ai_family, at->ai_socktype | SOCK_CLOEXEC, at->ai_protocol));
    if (fd.get() < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    // A restarted service gets its port back while connections of the
    // previous run linger; a port that another socket listens on is still
    // refused.
    const int on = 1;
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(fd.get(), at->ai_addr, at->ai_addrlen) != 0 || ::listen(fd.get(), kListenBacklog) != 0) {
      last_error = std::strerror(errno);
      continue;
    }
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      return std::unexpected(std::string());
    }
    Listener listener;
    listener.port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port)
                                                : ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    listener.fd = std::move(fd);
    return listener;
  }
  return std::unexpected("korvad: broker bind: " + last_error);
}

// Adds the service's entry to the upstream table: the override when one is
// set (and noted in korvad.log, so the person can see where real keys go),
// else the built-in address.
void add_upstream(BrokerState& state, const BrokerStartArgs& args, std::string_view service,
                  std::string_view builtin) {
  std::optional<std::string> address;
  if (args.upstream_override) address = args.upstream_override(service);
  if (address) {
    append_log_line(args.data_dir, "korvad: broker upstream for " + std::string(service) + ": " + *address);
  }
  state.upstreams.insert_or_assign(std::string(service), address ? std::move(*address) : std::string(builtin));
}

// Connections live in memory only, so after a restart nothing can use or
// remove the secrets of the previous run's connections; they go at start.
void remove_stale_connection_secrets(KeyVault& vault, const std::filesystem::path& vault_path) {
  for (const auto& [name, value] : load_vault_map(vault_path)) {
    if (name.starts_with(kConnectionVaultPrefix)) (void)vault.remove(name);
  }
}

}  // namespace

std::string_view builtin_upstream(std::string_view service) {
  const FixedServiceRow* fixed = find_fixed_service(service);
  return fixed != nullptr ? fixed->base_address : std::string_view();
}

std::expected<BrokerStarted, std::string> launch_broker(const BrokerStartArgs& args) {
  const std::filesystem::path& dir = args.data_dir;

  // 1. Certificates and the TLS configuration.
  auto tls = broker_tls_setup(dir / kBrokerCaPemFile, dir / kBrokerCaKeyFile);
  if (!tls) return std::unexpected("korvad: broker TLS: " + tls.error());

  // 2. The listener.
  auto listener = bind_listener(args.broker_port);
  if (!listener) return std::unexpected(listener.error());

  auto state = std::make_shared<BrokerState>();
  state->service_port = args.service_port;
  state->connector_token = args.connector_token;

  // 3 to 5. The upstream table, exchange profiles included once the signed
  // extra profiles are in the registry.
  for (const FixedService service : kFixedUpstreamServices) {
    add_upstream(*state, args, service_name(service), fixed_service_row(service).base_address);
  }
  load_extra_profiles(dir);
  const std::vector<std::string> exchanges = profile_ids();
  for (const std::string& id : exchanges) {
    const auto profile = lookup_profile(id);
    add_upstream(*state, args, id, profile ? std::string_view(profile->hosts.live) : std::string_view());
  }
  add_upstream(*state, args, service_name(FixedService::Stripe), fixed_service_row(FixedService::Stripe).base_address);

  // 6. The vault, without the secrets of connections that are gone.
  // A vault that does not hold together with the user's key is left exactly
  // as found: nothing is removed from it, and it refuses every call until
  // the person starts a new one.
  auto vault = std::make_unique<DpapiVault>(dir / kVaultFile, args.user_key_path);
  vault->check();
  if (!vault->broken()) remove_stale_connection_secrets(*vault, vault->path());
  state->vault.vault = std::move(vault);

  // 7. Extra roots for upstream TLS and the plain-http permission.
  if (args.upstream_ca_file) {
    if (auto pem = read_file_text(*args.upstream_ca_file)) state->upstream_ca = std::move(*pem);
  }
  state->allow_plain_upstream = args.allow_plain_upstream;

  // 8 and 9. The crypto policy, the losses store and the loss cap. The cap
  // is kept whether or not losses.db opens, so that a cap that cannot be
  // checked refuses orders instead of letting them through.
  Policy policy;
  if (auto text = read_private_file(dir / kCryptoPolicyFile)) {
    if (auto parsed = parse_crypto_policy(*text)) policy = std::move(*parsed);
  }
  state->orders.daily_loss_cap_cents = policy.daily_loss_cap_cents;
  state->orders.policy = std::move(policy);
  if (auto losses = open_spend_ledger(dir / kLossesFile)) state->orders.losses = std::move(*losses);

  // 10. The owner key and the saved copies it signs.
  state->owner_key = load_owner_key(dir);
  state->copies = std::shared_ptr<CopyStore>(
      open_copy_store(dir, state->owner_key ? state->owner_key->public_key_hex() : std::string()));

  // 12. The cancel providers: the service keeps them for every engine it
  // opens, and an engine already open gets them now. Documents have no
  // cancel.
  std::vector<std::string> cancel_services;
  for (const FixedService service : kCancelServices) cancel_services.emplace_back(service_name(service));
  cancel_services.insert(cancel_services.end(), exchanges.begin(), exchanges.end());
  for (const std::string& service : cancel_services) {
    auto provider = std::make_shared<BrokerCancelProvider>(service, state);
    if (args.engine_providers != nullptr) args.engine_providers->insert_or_assign(service, provider);
    if (args.service_providers != nullptr) args.service_providers->insert_or_assign(service, provider);
  }

  // 13. The accept thread. Without it the broker accepts nothing, but the
  // handle stands, as the service expects of a broker that was set up.
  BrokerStarted started{state, listener->port, dir / kBrokerCaPemFile};
  try {
    std::thread(broker_accept_loop, std::move(listener->fd), state, std::move(*tls),
                args.handler ? args.handler : BrokerRequestHandler(handle_broker_request), args.timeouts)
        .detach();
  } catch (const std::system_error&) {
  }
  return started;
}

}  // namespace korva
