#pragma once
// The activity feed: what happened recently (decisions, answers, grants,
// pauses, stops and rule changes), newest first, read from the ledger on
// request and never stored. The web interface shows it, and the phone link
// sends its newest items to the paired phone.

#include <cstdint>

#include "core/foundation/json.hpp"

namespace korva {

class AskMap;
class SqliteDb;

// {"items": [...]} with at most `limit` items, every object with its keys
// in byte order. Each item has `receipt` (the entry's seq), `ts`, `kind` and
// the members its ledger kind copies from the body (null when the body lacks
// one). Only the newest max(3 * limit, 50) entries are read, so the feed may
// hold fewer items than asked for; entries of other kinds and bodies that
// are not JSON give none. A ledger that cannot be read gives no items.
Json activity_feed_json(SqliteDb& log_db, std::uint64_t limit);
// The same feed, where a decision that asked the person also carries `what`:
// the text the agent sent for that ask (a command line, or a tool's name and
// its arguments as JSON), when the ask is still among `asks`. A decision
// whose ask is not found, or not found for certain, has no `what`.
Json activity_feed_json(SqliteDb& log_db, std::uint64_t limit, const AskMap* asks);

}  // namespace korva
