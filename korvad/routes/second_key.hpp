#pragma once
// The owner's second-key routes: the settings (who holds a second key,
// which actions need one, how long they wait), and pairing or unpairing a
// holder's phone.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "korvad/api_reply.hpp"
#include "korvad/background.hpp"
#include "korvad/routes/phone.hpp"

namespace korva {

struct Engine;

// A holder's id made from its name keeps at most this many characters, so
// that a counter still fits within the id's 24.
inline constexpr std::size_t kMadeHolderIdLength = 18;
inline constexpr std::size_t kMaxHolders = 4;
// Cents above which a payment needs a second key when the owner names no
// amount on a first setup.
inline constexpr std::int64_t kDefaultPayOverCents = 50000;
inline constexpr std::int64_t kDefaultHolderWaitSecs = 1800;
inline constexpr std::int64_t kMinHolderWaitSecs = 300;
inline constexpr std::int64_t kMaxHolderWaitSecs = 7200;

// The id a holder gets from its name: ASCII letters lowered, every other
// character a separator, runs of separators one '-', none at either end,
// cut to kMadeHolderIdLength characters; "key" when nothing is left.
std::string made_holder_id(std::string_view name);

// The routes (GET, PUT and DELETE of /v1/second-key for the settings, POST
// .../pair and POST .../unpair of one holder's phone) are rows of the route
// table, served by handlers in second_key.cpp; the pair route waits up to
// the call's pair wait for the holder's link.

}  // namespace korva
