#pragma once
// What each broker connection created: the documents and mail drafts it made
// itself. A preset tells an agent's own drafts from everyone else's with it,
// and the decision learns whether a document is the agent's own. It lives in
// memory only, so after a restart nothing counts as owned any more.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

namespace korva {

// The resource key of a document: "doc:" and its id. A mail draft's key is
// the draft id as the mail service gave it.
inline constexpr std::string_view kOwnedDocPrefix = "doc:";

// A set of (connection id, resource key) pairs behind its own mutex, held for
// one lookup or change only. Connection threads add and look up; the main
// thread drops a removed connection's pairs and a discarded draft's pair.
class OwnedSet {
 public:
  bool is_owned(std::string_view connection_id, std::string_view resource_key) const;
  void add(std::string_view connection_id, std::string_view resource_key);
  // Drops every pair of the connection.
  void drop_connection(std::string_view connection_id);
  // Drops one pair; nothing happens when it is not there.
  void drop(std::string_view connection_id, std::string_view resource_key);

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<std::string, std::string>> pairs_;
};

}  // namespace korva
