#pragma once
// The calls the broker has sent that carry their own key of one intended
// action (a payment's idempotency key, an order's client id). A client
// sends such a call again when it saw no answer, or a failed one, and the
// service deduplicates it by that key; so the broker takes it as the same
// action: sent again without a new question and without counting again,
// while the same key with other content is a different call under a used
// key.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korva {

enum class AnsweredSeen : std::uint8_t {
  New,    // no call with this key was sent
  Same,   // a call with this key and this content was sent
  Other,  // a call with this key and other content was sent
};

class AnsweredCalls {
 public:
  // How long a key is kept: as long as the payment service keeps its own.
  static constexpr std::int64_t kKeepSeconds = 24 * 60 * 60;
  // The most keys kept; the oldest go first.
  static constexpr std::size_t kMaxKeys = 20000;

  // What was sent under the key within the caller's scope (the stand-in
  // key the call came with), compared by the call's content.
  AnsweredSeen look(const std::string& scope, const std::string& key, const std::string& content,
                    std::int64_t now_secs);
  // Notes that the call was sent upstream under the key.
  void remember(const std::string& scope, const std::string& key, const std::string& content, std::int64_t now_secs);

 private:
  struct Entry {
    std::string digest;
    std::int64_t at = 0;
  };
  static std::string slot(const std::string& scope, const std::string& key);
  void drop_old(std::int64_t now_secs);

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> by_slot_;
  std::deque<std::pair<std::string, std::int64_t>> order_;
};

}  // namespace korva
