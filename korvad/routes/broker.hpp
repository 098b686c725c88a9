#pragma once
// The owner's broker routes under /v1/broker/: the status, the keys and
// connections the broker holds, the crypto order policy and market data,
// and the saved document copies. While no broker runs every path there
// answers 404 broker_not_enabled; a path no route serves answers 404
// not_found. Only the owner's token reaches them.

#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/background.hpp"

namespace korva {

// The routes are rows of the route table, served by handlers in broker.cpp.

}  // namespace korva
