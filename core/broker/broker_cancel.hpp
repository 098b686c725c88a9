#pragma once
// The broker's cancel provider: what the stop button uses to take back the
// lasting effects of brokered calls. There is one per broker service, each
// with the vault name of that service's main key ("<service>-main") and the
// shared broker state. It runs on the service's main thread and never calls
// the service's own API, which the main thread serves: every request goes
// straight to the upstream through send_upstream, bounded by the outbound
// client's time-outs.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/broker/transport/broker_state.hpp"
#include "core/model/cancel_provider.hpp"

namespace korva {

class BrokerCancelProvider final : public CancelProvider {
 public:
  BrokerCancelProvider(std::string service, std::shared_ptr<BrokerState> state);

  const std::string& service() const { return service_; }
  const std::string& vault_name() const { return vault_name_; }

  // Sends the handle's cancel request with the service's real key. Errors:
  // "no way to cancel this", "no key", "provider said <status>",
  // "exchange said <status>: <body>", or the transport's text. An exchange
  // order's outcome is recorded in the state's cancel results either way.
  std::expected<void, std::string> cancel_effect(std::string_view handle);

  // Whether the handle's effect is gone: the recorded outcome of an
  // exchange-order cancel, else the service's answer to a status request.
  // Never fails; every doubt is CannotTell.
  CancelStatus effect_status(std::string_view handle);

  // Empties the stand-in map and the connections-by-stand-in map, so no
  // stand-in key given out so far works; the connections list, the vault
  // and the saved copies stay. The state is shared, so one call on any
  // provider does it for all.
  void revoke_standins();

  // The engine's interface.
  std::expected<void, std::string> cancel(std::string_view handle) override { return cancel_effect(handle); }
  CancelConfirmation confirm_cancelled(std::string_view handle) override;
  void prepare() override { revoke_standins(); }

 private:
  // The exchange-order branch; none when the handle is not an order of
  // this service's profile with the right number of values.
  std::optional<std::expected<void, std::string>> cancel_exchange_order(std::string_view handle,
                                                                        std::uint64_t now_ms);

  std::string service_;
  std::string vault_name_;
  std::shared_ptr<BrokerState> state_;
};

}  // namespace korva
