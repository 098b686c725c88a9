#include "core/engine/ask_map.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <stdexcept>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

void put_sized(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// What a later ask must share with an approved one for the engine to say it
// was approved before: each part with its length, so no two different
// requests give the same text.
std::string approved_key(const Request& request) {
  std::string key;
  put_sized(key, request.agent_id);
  put_sized(key, std::to_string(static_cast<int>(request.action)));
  put_sized(key, request.service);
  // The target counts too: an approved change of one file is not "the same
  // thing" as a change of another file of the same service.
  put_sized(key, request.scope);
  if (request.destination) {
    key += 'd';
    put_sized(key, *request.destination);
  } else {
    key += 'n';
  }
  std::size_t cursor = 0;
  while (auto value = next_decisive_value(request, cursor)) put_sized(key, *value);
  return key;
}

constexpr std::string_view kSelectRow = "SELECT json FROM asks WHERE id = ?1";
constexpr std::string_view kSelectRowsAfter = "SELECT id, json FROM asks WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSelectRows = "SELECT id, json FROM asks ORDER BY id";

// The members the indexes of the table are keyed by. A query uses the very
// same expression, or SQLite cannot use the index for it.
#define KORVA_ASK_ROW_MEMBER(path) \
  "(CASE WHEN typeof(json)='text' AND json_valid(json) THEN json_extract(json,'" path "') END)"
#define KORVA_ASK_ROW_CREATED KORVA_ASK_ROW_MEMBER("$.created_ts")
#define KORVA_ASK_ROW_AGENT KORVA_ASK_ROW_MEMBER("$.request.agent_id")
#define KORVA_ASK_ROW_STATUS KORVA_ASK_ROW_MEMBER("$.status")

constexpr std::string_view kAskRowIndexes =
    "CREATE INDEX IF NOT EXISTS asks_by_time ON asks(" KORVA_ASK_ROW_CREATED ");\n"
    "CREATE INDEX IF NOT EXISTS asks_by_agent ON asks(" KORVA_ASK_ROW_AGENT ", " KORVA_ASK_ROW_STATUS
    ", " KORVA_ASK_ROW_CREATED ");";
constexpr std::string_view kSelectMadeAt = "SELECT id, json FROM asks WHERE " KORVA_ASK_ROW_CREATED " = ?1";
constexpr std::string_view kSelectApprovedOf = "SELECT id, json FROM asks WHERE " KORVA_ASK_ROW_AGENT
                                               " = ?1 AND " KORVA_ASK_ROW_STATUS " = 'approved' AND "
                                               KORVA_ASK_ROW_CREATED " >= ?2";
#undef KORVA_ASK_ROW_STATUS
#undef KORVA_ASK_ROW_AGENT
#undef KORVA_ASK_ROW_CREATED
#undef KORVA_ASK_ROW_MEMBER

// How many closed asks read from their rows stay readable at once.
constexpr std::size_t kReadKept = 32;

// One prepared statement of the asks connection, finalised when it ends.
class RowQuery {
 public:
  RowQuery(sqlite3* db, std::string_view sql) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
    }
  }
  ~RowQuery() { sqlite3_finalize(stmt_); }
  RowQuery(const RowQuery&) = delete;
  RowQuery& operator=(const RowQuery&) = delete;

  bool bind(int index, std::string_view text) {
    return stmt_ != nullptr &&
           sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  bool step() { return stmt_ != nullptr && sqlite3_step(stmt_) == SQLITE_ROW; }
  sqlite3_stmt* get() const { return stmt_; }
  // The column as text; none for a value that is not text.
  std::optional<std::string_view> text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string_view(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::optional<Ask> ask_from_row(std::string_view text) {
  auto ask = read_from_text<Ask>(text, read_ask);
  if (!ask) return std::nullopt;
  return std::move(*ask);
}

}  // namespace

void AskMap::keep_closed_on_disk(sqlite3* db) {
  disk_ = db;
  settle();
  std::vector<std::string> closed;
  for (const auto& [id, ask] : asks_) {
    if (row_holds(ask)) closed.push_back(id);
  }
  for (const std::string& id : closed) retire(id);
}

void AskMap::load(const std::string& row_key, Ask&& ask) {
  std::string id = ask.id;
  if (row_key == id) {
    row_keys_.erase(id);
  } else {
    row_keys_.insert_or_assign(id, row_key);
  }
  if (disk_ == nullptr || !is_closed_status(ask.status)) {
    insert_or_assign(id, std::move(ask));
    return;
  }
  // Read from the row just now, so the row holds it: only its approval is
  // counted, and an earlier version of it leaves memory.
  unindex(id);
  asks_.erase(id);
  if (ask.status == AskStatus::Approved) ++approved_[approved_key(ask.request)];
}

std::string_view AskMap::row_key(std::string_view id) const {
  auto it = row_keys_.find(id);
  return it == row_keys_.end() ? id : std::string_view(it->second);
}

std::optional<Ask> AskMap::read_closed(std::string_view id) const {
  if (disk_ == nullptr) return std::nullopt;
  RowQuery query(disk_, kSelectRow);
  if (!query.bind(1, row_key(id)) || !query.step()) return std::nullopt;
  auto text = query.text(0);
  if (!text) return std::nullopt;
  auto ask = ask_from_row(*text);
  if (!ask || ask->id != id || !is_closed_status(ask->status)) return std::nullopt;
  return ask;
}

bool AskMap::row_holds(const Ask& ask) const {
  if (disk_ == nullptr || !is_closed_status(ask.status)) return false;
  RowQuery query(disk_, kSelectRow);
  if (!query.bind(1, row_key(ask.id)) || !query.step()) return false;
  auto text = query.text(0);
  return text && *text == ask_json(ask);
}

void AskMap::retire(const std::string& id) const {
  auto it = asks_.find(id);
  if (it == asks_.end()) return;
  const bool approved = it->second.status == AskStatus::Approved;
  std::string key = approved ? approved_key(it->second.request) : std::string();
  unindex(id);
  asks_.erase(it);
  if (approved) ++approved_[key];
}

std::size_t AskMap::size() const {
  std::size_t count = 0;
  walk([&count](const Ask&) {
    ++count;
    return true;
  });
  return count;
}

const Ask* AskMap::find(std::string_view id) const {
  if (auto it = asks_.find(id); it != asks_.end()) return &it->second;
  if (auto it = read_.find(id); it != read_.end()) return &it->second;
  auto ask = read_closed(id);
  if (!ask) return nullptr;
  if (read_.size() >= kReadKept) read_.clear();
  return &read_.insert_or_assign(std::string(id), std::move(*ask)).first->second;
}

const Ask& AskMap::at(std::string_view id) const {
  const Ask* ask = find(id);
  if (ask == nullptr) throw std::out_of_range("no ask with this id");
  return *ask;
}

Ask& AskMap::at(std::string_view id) {
  auto it = asks_.find(id);
  if (it == asks_.end()) {
    auto ask = read_closed(id);
    if (!ask) throw std::out_of_range("no ask with this id");
    // Back in memory to be changed: the approval it counted is taken back,
    // and counted again when the change is looked at, if it still holds.
    if (ask->status == AskStatus::Approved) {
      auto approved = approved_.find(approved_key(ask->request));
      if (approved != approved_.end() && --approved->second == 0) approved_.erase(approved);
    }
    read_.erase(std::string(id));
    it = asks_.emplace(std::string(id), std::move(*ask)).first;
  }
  unsettled_.push_back(it->first);
  return it->second;
}

void AskMap::walk(const std::function<bool(const Ask&)>& visit, const std::optional<std::string>& after) const {
  settle();
  auto kept = after ? asks_.upper_bound(*after) : asks_.begin();
  const auto visit_kept_before = [&](const std::string* key) {
    for (; kept != asks_.end() && (key == nullptr || kept->first < *key); ++kept) {
      if (!visit(kept->second)) return false;
    }
    return true;
  };
  if (disk_ != nullptr) {
    RowQuery query(disk_, after ? kSelectRowsAfter : kSelectRows);
    if (after && !query.bind(1, *after)) return;
    while (query.step()) {
      auto key = query.text(0);
      auto text = query.text(1);
      if (!key || !text) continue;
      const std::string row(*key);
      if (!visit_kept_before(&row)) return;
      auto ask = ask_from_row(*text);
      // Only closed asks come from the rows, each from its own last row,
      // and an ask kept in memory is the one that counts.
      if (!ask || !is_closed_status(ask->status) || row_key(ask->id) != row || asks_.contains(ask->id)) continue;
      if (!visit(*ask)) return;
    }
  }
  (void)visit_kept_before(nullptr);
}

void AskMap::walk_where(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind,
                        const std::function<bool(const Ask&)>& fits,
                        const std::function<void(const Ask&)>& visit) const {
  settle();
  for (const auto& [id, ask] : asks_) {
    if (fits(ask)) visit(ask);
  }
  if (disk_ == nullptr) return;
  RowQuery query(disk_, sql);
  if (query.get() == nullptr || !bind(query.get())) return;
  while (query.step()) {
    auto key = query.text(0);
    auto text = query.text(1);
    if (!key || !text) continue;
    auto ask = ask_from_row(*text);
    // The same rows a walk takes: closed asks, each from its own last row,
    // unless memory holds the ask.
    if (!ask || !is_closed_status(ask->status) || row_key(ask->id) != *key || asks_.contains(ask->id)) continue;
    if (fits(*ask)) visit(*ask);
  }
}

void AskMap::walk_made_at(const std::set<std::int64_t>& times, const std::function<void(const Ask&)>& visit) const {
  for (std::int64_t time : times) {
    walk_where(
        kSelectMadeAt, [time](sqlite3_stmt* stmt) { return sqlite3_bind_int64(stmt, 1, time) == SQLITE_OK; },
        [time](const Ask& ask) { return ask.created_ts == time; }, visit);
  }
}

void AskMap::walk_approved_of(std::string_view agent, std::int64_t since,
                              const std::function<void(const Ask&)>& visit) const {
  walk_where(
      kSelectApprovedOf,
      [&](sqlite3_stmt* stmt) {
        return sqlite3_bind_text(stmt, 1, agent.data(), static_cast<int>(agent.size()), SQLITE_TRANSIENT) ==
                   SQLITE_OK &&
               sqlite3_bind_int64(stmt, 2, since) == SQLITE_OK;
      },
      [&](const Ask& ask) {
        return ask.request.agent_id == agent && ask.status == AskStatus::Approved && ask.created_ts >= since;
      },
      visit);
}

std::string ask_row_index_schema() { return std::string(kAskRowIndexes); }

template <class A>
std::pair<AskMap::const_iterator, bool> AskMap::put(const std::string& id, A&& ask, bool replace) {
  auto found = asks_.find(id);
  if (found != asks_.end()) {
    if (!replace) return {found, false};
    found->second = std::forward<A>(ask);
    const std::string key = found->first;
    reindex(key);
    return {asks_.find(key), false};
  }
  bool existed = false;
  if (disk_ != nullptr && read_closed(id)) {
    if (!replace) return {asks_.end(), false};
    existed = true;
  }
  // The store writes an ask's row under its id.
  if (disk_ != nullptr) row_keys_.erase(id);
  read_.erase(id);
  // The key is copied from `id` before the ask is moved into the node.
  auto it = asks_.emplace_hint(found, id, std::forward<A>(ask));
  const std::string key = it->first;
  reindex(key);
  return {asks_.find(key), !existed};
}

std::pair<AskMap::const_iterator, bool> AskMap::insert_or_assign(const std::string& id, const Ask& ask) {
  return put(id, ask, true);
}

std::pair<AskMap::const_iterator, bool> AskMap::insert_or_assign(const std::string& id, Ask&& ask) {
  return put(id, std::move(ask), true);
}

std::pair<AskMap::const_iterator, bool> AskMap::emplace(const std::string& id, const Ask& ask) {
  return put(id, ask, false);
}

std::pair<AskMap::const_iterator, bool> AskMap::emplace(const std::string& id, Ask&& ask) {
  return put(id, std::move(ask), false);
}

void AskMap::unindex(const std::string& id) const {
  auto it = indexed_.find(id);
  if (it == indexed_.end()) return;
  const Indexed& old = it->second;
  if (old.due) due_.erase(std::pair{*old.due, id});
  if (old.unclosed) unclosed_.erase(id);
  if (old.open) {
    --open_total_;
    auto agent = open_by_agent_.find(old.agent);
    if (agent != open_by_agent_.end() && --agent->second == 0) open_by_agent_.erase(agent);
  }
  if (old.approved) {
    auto approved = approved_.find(*old.approved);
    if (approved != approved_.end() && --approved->second == 0) approved_.erase(approved);
  }
  indexed_.erase(it);
}

void AskMap::reindex(const std::string& id) const {
  unindex(id);
  auto it = asks_.find(id);
  if (it == asks_.end()) return;
  const Ask& ask = it->second;
  read_.erase(id);
  if (row_holds(ask)) {
    retire(id);
    return;
  }
  Indexed now;
  now.due = ask_sweep_due(ask);
  now.unclosed = !is_closed_status(ask.status);
  now.open = is_open_status(ask.status);
  if (ask.status == AskStatus::Approved) now.approved = approved_key(ask.request);
  if (!now.due && !now.unclosed && !now.open && !now.approved) return;

  if (now.due) due_.emplace(*now.due, id);
  if (now.unclosed) unclosed_.insert(id);
  if (now.open) {
    now.agent = ask.request.agent_id;
    ++open_total_;
    ++open_by_agent_[now.agent];
  }
  if (now.approved) ++approved_[*now.approved];
  indexed_.insert_or_assign(id, std::move(now));
}

void AskMap::settle() const {
  if (unsettled_.empty()) return;
  // Taken out first: reindexing never adds to the list, but the list is
  // cleared whatever happens.
  std::vector<std::string> ids = std::move(unsettled_);
  unsettled_.clear();
  for (const std::string& id : ids) reindex(id);
}

std::vector<std::string> AskMap::due_for_sweep(std::int64_t now) const {
  settle();
  std::vector<std::string> ids;
  for (const auto& [due, id] : due_) {
    if (due > now) break;
    ids.push_back(id);
  }
  // The sweep saves the asks in id order, as a walk over every ask would.
  std::sort(ids.begin(), ids.end());
  return ids;
}

const std::set<std::string, std::less<>>& AskMap::unclosed() const {
  settle();
  return unclosed_;
}

std::size_t AskMap::open_count() const {
  settle();
  return open_total_;
}

std::size_t AskMap::open_count_of(std::string_view agent) const {
  settle();
  auto it = open_by_agent_.find(agent);
  return it == open_by_agent_.end() ? 0 : it->second;
}

bool AskMap::has_approved_like(const Request& request) const {
  settle();
  return approved_.contains(approved_key(request));
}

}  // namespace korva
