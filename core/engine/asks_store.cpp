#include "core/engine/asks_store.hpp"

#include <charconv>
#include <optional>
#include <utility>

#include "core/foundation/json_read.hpp"

namespace korva {
namespace {

constexpr std::string_view kSelectAskRows = "SELECT id, json FROM asks";
constexpr std::string_view kSelectApprovals = "SELECT json FROM approvals";
constexpr std::string_view kSelectAnswers = "SELECT json FROM answers";
constexpr std::string_view kSelectNext = "SELECT v FROM q_meta WHERE k='next'";
constexpr std::string_view kUpsertAsk =
    "INSERT INTO asks(id,json) VALUES(?1,?2) ON CONFLICT(id) DO UPDATE SET json=excluded.json";
constexpr std::string_view kRaiseNext =
    "INSERT INTO q_meta(k,v) VALUES('next',?1) ON CONFLICT(k) DO UPDATE SET "
    "v=MAX(CAST(v AS INTEGER), CAST(excluded.v AS INTEGER))";

AsksError db_err(SqliteError error) { return AsksError::db(std::move(error)); }

// A signed decimal 64-bit number and nothing else: an optional sign, then
// digits only.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The next ask number stored in q_meta; any failure leaves the default.
std::int64_t read_next_ask_number(SqliteDb& db) {
  auto stmt = db.prepare(kSelectNext);
  if (!stmt) return 1;
  auto row = stmt->step();
  if (!row || !*row) return 1;
  auto text = stmt->column_text(0);
  if (!text) return 1;
  return parse_i64(*text).value_or(1);
}

template <class T, class F>
std::optional<T> read_row(const std::string& text, F&& read) {
  auto value = read_from_text<T>(text, std::forward<F>(read));
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_twin_status(AskStatus status) {
  return status == AskStatus::Waiting || status == AskStatus::Held || status == AskStatus::TimedOut ||
         status == AskStatus::ParkedForBrief;
}

// Steps the cursor through the map to the next ask that satisfies `pred`.
template <class Pred>
std::optional<Ask> next_ask_where(const AsksStore& store, AskCursor& cursor, Pred&& pred) {
  std::optional<Ask> found;
  store.asks.walk(
      [&](const Ask& ask) {
        if (!pred(ask)) return true;
        found = ask;
        return false;
      },
      cursor.last);
  if (found) cursor.last = found->id;
  return found;
}

}  // namespace

AsksResult<std::vector<std::string>> query_json_column(SqliteDb& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(db_err(std::move(stmt.error())));
  std::vector<std::string> out;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(db_err(std::move(row.error())));
    if (!*row) break;
    if (auto text = stmt->column_text(0)) out.push_back(std::move(*text));
  }
  return out;
}

AsksResult<AsksStore> open_asks_store(SqliteDb db) {
  if (auto ok = db.exec(kAsksSchema); !ok) return std::unexpected(db_err(std::move(ok.error())));
  if (auto ok = db.exec(ask_row_index_schema()); !ok) return std::unexpected(db_err(std::move(ok.error())));

  AsksStore store;
  // Closed asks stay in their rows; the rows are read one at a time so that
  // opening a long history never holds it all at once.
  store.asks.keep_closed_on_disk(db.handle());
  {
    auto stmt = db.prepare(kSelectAskRows);
    if (!stmt) return std::unexpected(db_err(std::move(stmt.error())));
    while (true) {
      auto row = stmt->step();
      if (!row) return std::unexpected(db_err(std::move(row.error())));
      if (!*row) break;
      auto text = stmt->column_text(1);
      if (!text) continue;
      auto ask = read_row<Ask>(*text, read_ask);
      if (!ask) continue;
      // The record's own id is the ask's id; the row key only says where
      // its row is. A key that is not text cannot be looked up again, so
      // that ask is kept in memory.
      if (auto key = stmt->column_text(0)) {
        store.asks.load(*key, std::move(*ask));
      } else {
        std::string id = ask->id;
        store.asks.insert_or_assign(id, std::move(*ask));
      }
    }
  }

  auto approvals = query_json_column(db, kSelectApprovals);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  for (const auto& text : *approvals) {
    if (auto approval = read_row<Approval>(text, read_approval)) store.approvals.push_back(std::move(*approval));
  }

  auto answers = query_json_column(db, kSelectAnswers);
  if (!answers) return std::unexpected(std::move(answers.error()));
  for (const auto& text : *answers) {
    if (auto rule = read_row<AnswerRule>(text, read_answer_rule)) {
      std::string id = rule->approval.id;
      store.answers.insert_or_assign(std::move(id), std::move(*rule));
    }
  }

  store.next_ask_number = read_next_ask_number(db);
  store.db = std::move(db);
  return store;
}

AsksResult<AsksStore> open_asks_db(const std::filesystem::path& path) {
  auto db = SqliteDb::open(path);
  if (!db) return std::unexpected(db_err(std::move(db.error())));
  return open_asks_store(std::move(*db));
}

AsksResult<void> put_ask(AsksStore& store, const Ask& ask) {
  const std::string text = ask_json(ask);
  // The row and the raised ask number land together, in one commit: a
  // caller's own transaction when one is open, else one of their own.
  std::optional<SqliteTransaction> own;
  if (!store.db.in_transaction()) {
    auto begun = SqliteTransaction::begin(store.db, SqliteTransaction::Mode::Immediate);
    if (!begun) return std::unexpected(db_err(std::move(begun.error())));
    own.emplace(std::move(*begun));
  }
  auto upsert = store.db.prepare(kUpsertAsk);
  if (!upsert) return std::unexpected(db_err(std::move(upsert.error())));
  if (auto ok = upsert->bind(1, ask.id); !ok) return std::unexpected(db_err(std::move(ok.error())));
  if (auto ok = upsert->bind(2, text); !ok) return std::unexpected(db_err(std::move(ok.error())));
  if (auto ok = upsert->run(); !ok) return std::unexpected(db_err(std::move(ok.error())));

  auto raise = store.db.prepare(kRaiseNext);
  if (!raise) return std::unexpected(db_err(std::move(raise.error())));
  if (auto ok = raise->bind(1, std::to_string(store.next_ask_number)); !ok) {
    return std::unexpected(db_err(std::move(ok.error())));
  }
  if (auto ok = raise->run(); !ok) return std::unexpected(db_err(std::move(ok.error())));
  if (own) {
    if (auto ok = own->commit(); !ok) return std::unexpected(db_err(std::move(ok.error())));
  }
  return {};
}

const Ask* find_ask(const AsksStore& store, std::string_view id) {
  return store.asks.find(id);
}

std::optional<Ask> find_twin_open_ask(const AsksStore& store, const Ask& of, AskCursor& cursor) {
  // Twins are waiting, held, timed out or parked: exactly the asks that are
  // not closed, so only those are walked.
  const auto& unclosed = store.asks.unclosed();
  auto it = cursor.last ? unclosed.upper_bound(*cursor.last) : unclosed.begin();
  for (; it != unclosed.end(); ++it) {
    const Ask& a = store.asks.at(std::string_view(*it));
    if (a.id != of.id && a.action_hash == of.action_hash && a.request.agent_id == of.request.agent_id &&
        is_twin_status(a.status)) {
      cursor.last = *it;
      return a;
    }
  }
  return std::nullopt;
}

AsksResult<void> supersede_twins(AsksStore& store, const Ask& ask, std::int64_t now) {
  // Every twin is collected before anything changes, so the walk never sees
  // its own changes.
  std::vector<Ask> twins;
  AskCursor cursor;
  while (auto twin = find_twin_open_ask(store, ask, cursor)) twins.push_back(std::move(*twin));
  for (auto& twin : twins) {
    twin.status = AskStatus::Superseded;
    twin.answered_ts = now;
    if (auto ok = put_ask(store, twin); !ok) return ok;
    std::string id = twin.id;
    store.asks.insert_or_assign(std::move(id), std::move(twin));
  }
  return {};
}

std::optional<Ask> first_approved_ask(const AsksStore& store, AskCursor& cursor) {
  return next_ask_where(store, cursor, [](const Ask& a) { return a.status == AskStatus::Approved; });
}

std::vector<Rule> strip_rule_id_prefix(std::span<const Rule> rules, std::string_view prefix) {
  std::vector<Rule> out(rules.begin(), rules.end());
  for (auto& rule : out) {
    std::string_view id = rule.id;
    // An empty prefix would never stop matching; it removes nothing.
    while (!prefix.empty() && id.starts_with(prefix)) id.remove_prefix(prefix.size());
    while (id.starts_with('.')) id.remove_prefix(1);
    rule.id = std::string(id);
  }
  return out;
}

}  // namespace korva
