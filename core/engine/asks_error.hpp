#pragma once
// The errors of the asks store and of the operations on asks, approvals and
// saved answers. Replies and log lines carry an error as its text.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/foundation/sqlite.hpp"

namespace korva {

class AsksError {
 public:
  enum class Kind : std::uint8_t {
    UnknownAsk,
    NotAuthenticated,
    AlreadyAnswered,
    UnknownAnswerRule,
    UndoExpired,
    AlwaysNotOffered,
    Db,
  };

  static AsksError of(Kind kind) { return AsksError(kind, {}); }
  static AsksError db(SqliteError error) { return AsksError(Kind::Db, std::move(error)); }

  Kind kind() const { return kind_; }
  // The database's failure; meaningful for `Db` only.
  const SqliteError& db_error() const { return db_; }

  // The variant's name ("UnknownAsk" ...). For `Db` the name is followed, in
  // parentheses, by the database failure in a structured form that keeps
  // SQLite's result code: Db(SqliteFailure { code: 19, message: "..." }).
  std::string text() const;

  friend bool operator==(const AsksError&, const AsksError&) = default;

 private:
  AsksError(Kind kind, SqliteError db) : kind_(kind), db_(std::move(db)) {}
  Kind kind_;
  SqliteError db_;
};

// The text of an error, as replies and error texts carry it.
inline std::string asks_error_name(const AsksError& error) { return error.text(); }

template <class T>
using AsksResult = std::expected<T, AsksError>;

}  // namespace korva
