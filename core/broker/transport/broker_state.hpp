#pragma once
// The broker's one shared record. The broker's connection threads, its
// cancel providers on the main thread and the owner routes all hold it;
// each mutable part has a mutex of its own, held for one lookup or change
// only and never across a network call.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/broker/call/answered_calls.hpp"
#include "core/broker/copies/copy_store.hpp"
#include "core/broker/copies/held_drafts.hpp"
#include "core/broker/exchanges/crypto_policy.hpp"
#include "core/net/http_stream.hpp"
#include "core/broker/services/connection.hpp"
#include "core/broker/services/key_vault.hpp"
#include "core/broker/services/owned_set.hpp"
#include "core/broker/services/standin.hpp"
#include "core/broker/services/undo_handle.hpp"
#include "core/foundation/signed_doc.hpp"

namespace korva {

struct ConnectionLinks {
  std::mutex mutex;
  std::map<std::string, ConnectionLink> by_standin;
};

struct BrokerVault {
  std::mutex mutex;
  std::unique_ptr<KeyVault> vault;
};

struct CancelResults {
  std::mutex mutex;
  std::map<std::string, CancelStatus, std::less<>> by_handle;
};

struct BrokerState {
  // Service id to base address ("https://host[:port]"), filled at start and
  // never changed afterwards, so it is read without a lock.
  std::map<std::string, std::string, std::less<>> upstreams;
  // PEM text of the extra CA certificates trusted for upstream TLS.
  std::optional<std::string> upstream_ca;
  bool allow_plain_upstream = false;
  // The outbound client's time-outs and resolver.
  OutboundOptions outbound;

  StandinMap standins;
  ConnectionLinks links;
  BrokerVault vault;
  // The crypto policy (its `demo` list names the exchanges signed for demo
  // mode), the market prices and the losses store.
  OrderPolicyState orders;
  // What each exchange-order cancel found, kept between stops.
  CancelResults cancel_results;

  // The service's local API, which the broker asks for every decision with
  // the connector token.
  std::uint16_t service_port = 0;
  std::string connector_token;
  // The owner's key, which signs saved copies; none when owner.key gave no
  // key at broker start.
  std::optional<OwnerKey> owner_key;
  // The saved copies of documents, shared with the service's retention step
  // and history routes through the broker's handle. Never null once the
  // broker runs.
  std::shared_ptr<CopyStore> copies = std::make_shared<CopyStore>();
  // The person's connections by id.
  Connections connections;
  // The documents and drafts each connection created (its own mutex).
  OwnedSet owned;
  // The drafts held for the person, newest last.
  HeldDraftList held_drafts;
  // The calls sent under their own key of one intended action (its own
  // mutex).
  AnsweredCalls answered;
};

}  // namespace korva
