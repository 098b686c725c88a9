#include "core/engine/asks_error.hpp"

#include "core/foundation/debug_text.hpp"

namespace korva {

std::string AsksError::text() const {
  switch (kind_) {
    case Kind::UnknownAsk: return "UnknownAsk";
    case Kind::NotAuthenticated: return "NotAuthenticated";
    case Kind::AlreadyAnswered: return "AlreadyAnswered";
    case Kind::UnknownAnswerRule: return "UnknownAnswerRule";
    case Kind::UndoExpired: return "UndoExpired";
    case Kind::AlwaysNotOffered: return "AlwaysNotOffered";
    case Kind::Db: break;
  }
  // Quoted so that quotation marks and line breaks in SQLite's message
  // cannot break the reply or log line the text ends up on.
  std::string out = "Db(SqliteFailure { code: ";
  out += std::to_string(db_.code);
  out += ", message: ";
  append_debug_quoted(out, db_.message);
  out += " })";
  return out;
}

}  // namespace korva
