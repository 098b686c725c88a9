#include "core/engine/activity.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "core/foundation/json_read.hpp"
#include "core/foundation/ledger.hpp"

namespace korva {
namespace {

// Feeds shorter than this still look back over this many entries, so a few
// noisy kinds at the top do not hide the last decisions.
constexpr std::uint64_t kMinEntriesRead = 50;

// One ledger kind that shows in the feed: the item's kind and the body
// members copied into it.
struct FeedRow {
  std::string_view ledger_kind;
  std::string_view item_kind;
  std::array<std::string_view, 7> members{};
};

constexpr std::array kFeedRows = {
    FeedRow{"decision", "decision", {"agent", "tool", "action", "service", "outcome", "reason", "tier"}},
    FeedRow{"grant", "grant", {"verbs", "expires_at"}},
    FeedRow{"pause", "pause", {}},
    FeedRow{"supervision-pause", "korva-paused", {"until"}},
    FeedRow{"supervision-resume", "korva-resumed", {}},
    FeedRow{"rule-change", "rule-change", {"event"}},
    FeedRow{"config-change", "config-change", {"event"}},
    FeedRow{"answer-rule", "answer-rule", {}},
    FeedRow{"answer", "answer", {"agent", "action", "answer", "channel", "what", "ask_id"}},
    FeedRow{"spend-release", "spend-release", {"event", "agent", "cents"}},
};

const FeedRow* feed_row(std::string_view ledger_kind) {
  for (const FeedRow& row : kFeedRows) {
    if (row.ledger_kind == ledger_kind) return &row;
  }
  return nullptr;
}

// A decision's outcome is stored as an object ({"kind": "pending", ...});
// the feed shows only its kind.
Json member_value(const Json& body, std::string_view name) {
  const Json* value = body.find(name);
  if (value == nullptr) return Json();
  if (name == "outcome") {
    const Json* kind = value->find("kind");
    return kind != nullptr ? *kind : Json();
  }
  return *value;
}

Json feed_item(const LogEntry& entry, const FeedRow& row, const Json& body) {
  std::string_view kind = row.item_kind;
  if (row.ledger_kind == "pause") {
    const Json* ended = body.find("ended");
    if (ended != nullptr && ended->is_bool() && ended->as_bool()) kind = "pause-ended";
  }
  Json::Object members;
  members.emplace_back("kind", Json(kind));
  members.emplace_back("receipt", Json(entry.seq));
  members.emplace_back("ts", Json(entry.ts));
  for (std::string_view name : row.members) {
    if (name.empty()) break;
    members.emplace_back(std::string(name), member_value(body, name));
  }
  std::sort(members.begin(), members.end(),
            [](const Json::Member& a, const Json::Member& b) { return a.first < b.first; });
  return Json(std::move(members));
}

}  // namespace

Json activity_feed_json(SqliteDb& log_db, std::uint64_t limit) {
  Json items = Json::array();
  // The count is held where tripling it cannot wrap; no ledger is that long.
  const std::uint64_t capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t wanted = std::max(capped * 3, kMinEntriesRead);
  auto entries = read_last_log_entries(log_db, wanted);
  if (entries && limit > 0) {
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      const FeedRow* row = feed_row(it->kind);
      if (row == nullptr) continue;
      auto body = parse_json(it->body);
      if (!body) continue;
      items.push_back(feed_item(*it, *row, *body));
      if (items.size() >= limit) break;
    }
  }
  Json feed = Json::object();
  feed.set("items", std::move(items));
  return feed;
}

}  // namespace korva
