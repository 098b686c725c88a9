#include "core/engine/activity.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "core/model/request.hpp"
#include "core/engine/ask_map.hpp"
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
    FeedRow{"answer", "answer", {"agent", "action", "answer", "channel", "what", "ask_id", "tool"}},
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

// The asks' texts by the agent and time their decision was made at, so a
// decision of the feed can name what it asked about.
class AskedTexts {
 public:
  explicit AskedTexts(const AskMap* asks) : asks_(asks) {}

  // The text the agent sent for the ask its decision opened: the ask of the
  // same agent, made at the same second, about the same action (its hash).
  // None when no ask fits, or when asks that fit sent different texts, for
  // then the feed cannot know which one it was.
  std::optional<std::string> find(std::string_view agent, std::int64_t ts, std::string_view hash) {
    if (asks_ == nullptr || hash.empty()) return std::nullopt;
    if (read_times_.insert(ts).second) {
      // Only the asks made at the second of a decision shown are read, each
      // second once, so the feed costs what it shows however long the
      // history of closed asks has grown.
      asks_->walk_made_at({ts}, [this](const Ask& ask) {
        Key key{ask.request.agent_id, ask.created_ts, action_hash(ask.request)};
        auto [it, added] = texts_.try_emplace(std::move(key), ask.shown.what);
        if (!added && it->second && *it->second != ask.shown.what) it->second.reset();
      });
    }
    auto it = texts_.find(Key{std::string(agent), ts, std::string(hash)});
    if (it == texts_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Agent, time and action hash.
  using Key = std::tuple<std::string, std::int64_t, std::string>;

  const AskMap* asks_;
  std::set<std::int64_t> read_times_;
  // The text the asks of one key sent; none once two of them differ.
  std::map<Key, std::optional<std::string>> texts_;
};

// A decision that asked the person, or parked the action for an answer.
bool asked_the_person(const Json& body) {
  const Json* outcome = body.find("outcome");
  if (outcome == nullptr) return false;
  const std::string_view kind = json_str_ref(*outcome, "kind");
  return kind == "ask" || kind == "pending";
}

Json feed_item(const LogEntry& entry, const FeedRow& row, const Json& body, AskedTexts& asked) {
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
  // A decision's category ("delete something") may say less than the
  // command did; the text the agent sent is added where the ask is known.
  if (row.ledger_kind == "decision" && asked_the_person(body)) {
    const Json* agent = body.find("agent");
    if (agent != nullptr && agent->is_string()) {
      if (auto what = asked.find(agent->as_string(), entry.ts, json_str_ref(body, "action_hash"))) {
        members.emplace_back("what", Json(std::move(*what)));
      }
    }
  }
  std::sort(members.begin(), members.end(),
            [](const Json::Member& a, const Json::Member& b) { return a.first < b.first; });
  return Json(std::move(members));
}

}  // namespace

Json activity_feed_json(SqliteDb& log_db, std::uint64_t limit) { return activity_feed_json(log_db, limit, nullptr); }

Json activity_feed_json(SqliteDb& log_db, std::uint64_t limit, const AskMap* asks) {
  Json items = Json::array();
  // The count is held where tripling it cannot wrap; no ledger is that long.
  const std::uint64_t capped = std::min<std::uint64_t>(limit, std::numeric_limits<std::uint32_t>::max());
  const std::uint64_t wanted = std::max(capped * 3, kMinEntriesRead);
  auto entries = read_last_log_entries(log_db, wanted);
  AskedTexts asked(asks);
  if (entries && limit > 0) {
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      const FeedRow* row = feed_row(it->kind);
      if (row == nullptr) continue;
      auto body = parse_json(it->body);
      if (!body) continue;
      items.push_back(feed_item(*it, *row, *body, asked));
      if (items.size() >= limit) break;
    }
  }
  Json feed = Json::object();
  feed.set("items", std::move(items));
  return feed;
}

}  // namespace korva
