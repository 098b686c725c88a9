#pragma once
// The broker's one shared record. The broker's connection threads, its
// cancel providers on the main thread and the owner routes all hold it;
// each mutable part has a mutex of its own, held for one lookup or change
// only and never across a network call.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/broker/crypto_policy.hpp"
#include "core/broker/held_drafts.hpp"
#include "core/broker/http_stream.hpp"
#include "core/broker/key_vault.hpp"
#include "core/broker/owned_set.hpp"
#include "core/broker/standin.hpp"
#include "core/broker/undo_handle.hpp"

namespace korva {

// What a connection's stand-in key stands for: the agent id the calls are
// judged under and the connection it belongs to.
struct ConnectionLink {
  std::string agent_id;  // "mcp:connect-" and the agent's name
  std::string connection_id;

  friend bool operator==(const ConnectionLink&, const ConnectionLink&) = default;
};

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

// A connection the person made for an agent: a mail or documents service
// whose real secret sits in the vault under the connection's own name.
struct Connection {
  std::string service;        // "gmail" or "docs"
  std::string vault_name;     // "connect-" and the connection id
  std::string account_label;  // the person's label, at most 80 characters
  std::string agent_id;       // "mcp:connect-" and the agent's name

  friend bool operator==(const Connection&, const Connection&) = default;
};

// The connections by connection id (12 lower-case hex characters). Readers
// that only copy out (the coverage rows) may lock it through a const state.
struct BrokerConnections {
  mutable std::mutex mutex;
  std::map<std::string, Connection> by_id;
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

  BrokerConnections connections;
  // The documents and drafts each connection created (its own mutex).
  OwnedSet owned;
  // The drafts held for the person, newest last.
  HeldDraftList held_drafts;
};

}  // namespace korva
