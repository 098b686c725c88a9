#pragma once
// Every ask by its id, and beside them what a decision looks up: the asks
// that are not closed, the ones a time-out sweep may change ordered by the
// time it may, the open-ask counts and the approved asks by what they were
// about. A person's history of answered asks only grows; kept apart like
// this, the sweep and a decision's look-ups touch the few open asks and
// never walk the closed ones.
//
// The map reads like the std::map it replaces. Every change goes through
// insert_or_assign or emplace, which keep the indexes in step; an ask
// reached for change through at() is looked at again before the indexes are
// next used.
//
// Once the asks store hands it its connection, a closed ask whose row holds
// it exactly is not kept in memory: it is read back from its row when asked
// for, so memory holds the few asks that are not closed however long the
// history grows. An ask whose row says something else (or that has no row)
// stays in memory, and memory always wins over the rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/ask.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace korva {

// The earliest time at which a time-out sweep can change the ask's status,
// or none when no sweep ever can: a waiting ask is due when its wait runs
// out, a held one as soon as it has surfaced (from then on every sweep looks
// at it), any other never.
std::optional<std::int64_t> ask_sweep_due(const Ask& ask);

// The indexes of the asks table that let an owner's read find the closed
// asks it shows without reading every row. Their keys are read out of each
// row's JSON (null for a row that is not JSON text), so a file written before
// they existed gains them when it next opens, and every writer of a row keeps
// them in step without knowing of them. Created when missing.
std::string ask_row_index_schema();

class AskMap {
 public:
  using Map = std::map<std::string, Ask, std::less<>>;
  using const_iterator = Map::const_iterator;

  // ---- Where closed asks live -------------------------------------------
  // From now on closed asks are read from the `asks` table of this
  // connection (rows keyed by the ask's id) rather than kept. The connection
  // must outlive the map's use of it; the store owns both.
  void keep_closed_on_disk(sqlite3* db);
  // One row of the table as the store reads it when it opens: the record
  // read from the row with key `row_key`. A later row for the same ask
  // replaces an earlier one.
  void load(const std::string& row_key, Ask&& ask);

  // ---- Reading, in id order (the ids' bytes: A10 before A9) --------------
  // Every ask, kept or on disk. Both walk the rows of closed asks.
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // The ask with this id, or null. A closed ask read from its row stays
  // readable through the pointer until a few dozen other such reads later.
  const Ask* find(std::string_view id) const;
  bool contains(std::string_view id) const { return find(id) != nullptr; }
  const Ask& at(std::string_view id) const;
  // Every ask in id order until `visit` answers false, starting after the
  // id `after` when given.
  void walk(const std::function<bool(const Ask&)>& visit, const std::optional<std::string>& after = {}) const;
  // The same asks a walk would visit that were made at one of `times`, and
  // the approved asks of one agent made at `since` or later, in no set
  // order: both read only the rows their index points at.
  void walk_made_at(const std::set<std::int64_t>& times, const std::function<void(const Ask&)>& visit) const;
  void walk_approved_of(std::string_view agent, std::int64_t since,
                        const std::function<void(const Ask&)>& visit) const;
  // The asks held in memory: every ask that is not closed, and closed ones
  // whose row does not hold them.
  const Map& kept() const { return asks_; }

  // ---- Changing -------------------------------------------------------------
  // Stores the ask under the id, replacing one stored there. The id may be
  // the ask's own member: it is copied before the ask is moved.
  std::pair<const_iterator, bool> insert_or_assign(const std::string& id, const Ask& ask);
  std::pair<const_iterator, bool> insert_or_assign(const std::string& id, Ask&& ask);
  // Stores the ask unless the id is taken (then nothing changes).
  std::pair<const_iterator, bool> emplace(const std::string& id, const Ask& ask);
  std::pair<const_iterator, bool> emplace(const std::string& id, Ask&& ask);
  // The stored ask, to be changed in place; the indexes take the change in
  // before their next use (a closed ask read from its row is kept in memory
  // until then).
  Ask& at(std::string_view id);

  // ---- The indexes ----------------------------------------------------------
  // The ids, in id order, of the asks a sweep at `now` may change.
  std::vector<std::string> due_for_sweep(std::int64_t now) const;
  // The ids of the asks that are not closed (waiting, held, timed out or
  // parked), in id order.
  const std::set<std::string, std::less<>>& unclosed() const;
  // The open (waiting, held or parked) asks in all and of one agent.
  std::size_t open_count() const;
  std::size_t open_count_of(std::string_view agent) const;
  // True when an approved ask was about the same agent, action, service,
  // destination and decisive values as the request.
  bool has_approved_like(const Request& request) const;

 private:
  // What one ask put into the indexes, so that exactly that is taken out
  // when the ask changes.
  struct Indexed {
    std::optional<std::int64_t> due;
    bool unclosed = false;
    bool open = false;
    std::string agent;
    std::optional<std::string> approved;
  };

  template <class A>
  std::pair<const_iterator, bool> put(const std::string& id, A&& ask, bool replace);
  void settle() const;
  void reindex(const std::string& id) const;
  void unindex(const std::string& id) const;
  // Reads a closed ask from its row; none when the row is missing, does not
  // read, is not this ask or is not closed.
  std::optional<Ask> read_closed(std::string_view id) const;
  // True when the ask is closed and its row holds exactly it.
  bool row_holds(const Ask& ask) const;
  // Takes a closed ask that its row holds out of memory; its approval stays
  // counted.
  void retire(const std::string& id) const;
  // The row that holds the ask with this id.
  std::string_view row_key(std::string_view id) const;
  // Visits the kept asks that fit `fits`, then the closed asks of the rows
  // the query (its parameters bound by `bind`) gives as (id, json) that fit
  // it too and that a walk would take from their rows.
  void walk_where(std::string_view sql, const std::function<bool(sqlite3_stmt*)>& bind,
                  const std::function<bool(const Ask&)>& fits, const std::function<void(const Ask&)>& visit) const;

  sqlite3* disk_ = nullptr;
  // Asks whose last row is under another key than their id (rows written by
  // hand or by older builds), by id.
  std::map<std::string, std::string, std::less<>> row_keys_;
  // Closed asks read from their rows lately, so that a reference to one
  // outlives the read.
  mutable Map read_;

  mutable Map asks_;
  // The indexes are derived from asks_ and rebuilt from it for any ask whose
  // change they have not seen yet, also on a const use.
  mutable std::map<std::string, Indexed, std::less<>> indexed_;
  mutable std::set<std::pair<std::int64_t, std::string>> due_;
  mutable std::set<std::string, std::less<>> unclosed_;
  mutable std::size_t open_total_ = 0;
  mutable std::map<std::string, std::size_t, std::less<>> open_by_agent_;
  mutable std::map<std::string, std::size_t, std::less<>> approved_;
  mutable std::vector<std::string> unsettled_;
};

}  // namespace korva
