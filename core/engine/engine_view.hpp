#pragma once
// What the person's views (the overview, the rules view, learning) read and
// change of the open engine. The engine hands these out of its own members
// for the length of one call on the service's main thread; nothing here is
// owned.

#include <filesystem>

#include "core/policy/rule_set.hpp"

namespace korva {

class SqliteDb;
struct AsksStore;

struct EngineView {
  // The live rule set.
  const RuleSet& rules;
  // The data folder; empty when none is known (then no file is read or
  // written).
  const std::filesystem::path& data_dir;
  // log.db.
  SqliteDb& log_db;
  // The asks, approvals, saved answers and the pauses.
  AsksStore& asks;
};

}  // namespace korva
