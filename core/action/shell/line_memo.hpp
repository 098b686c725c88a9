#pragma once
// One decision reads the same simple command in several steps: the files
// the line writes, the classifier, the words that name no path, the path
// scan and the record of written files each need its words and where its
// real command stands. The readings here are pure functions of the text
// (the tables they consult never change while the process runs), so each
// thread keeps the last few answers and a later step of the same decision
// gets the answer the first step worked out instead of reading the text
// again. A hit is by equal text only, never by a hash alone; texts longer
// than kLineMemoLongest are read afresh every time, so a hostile line
// cannot make the memo hold much.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

inline constexpr std::size_t kLineMemoLongest = 2048;

// Whether the memo answers at all. Always on in the service; the tests
// turn it off to hold every reading to the one a fresh reader gives.
bool line_memo_enabled();
void set_line_memo_enabled(bool on);

namespace line_memo {

inline std::size_t hash_text(std::string_view text) { return std::hash<std::string_view>{}(text); }

// Only picks a slot: a hit still needs equal words, so the hash reads no
// more of each word than its length and its first and last bytes, which
// keeps a look-up far cheaper than reading the words afresh.
inline std::size_t hash_words(std::span<const std::string> words) {
  std::size_t h = words.size();
  for (const std::string& w : words) {
    h = h * 1000003u ^ w.size();
    if (!w.empty()) h = h * 131u ^ (static_cast<unsigned char>(w.front()) << 8 | static_cast<unsigned char>(w.back()));
  }
  return h ^ (h >> 17);
}

inline std::size_t words_size(std::span<const std::string> words) {
  std::size_t size = 0;
  for (const std::string& w : words) size += w.size() + 1;
  return size;
}

// A small direct-mapped table of (key, value) pairs for one thread.
template <class Key, class Value, std::size_t Slots = 16>
class Memo {
 public:
  struct Slot {
    std::size_t hash = 0;
    bool used = false;
    Key key;
    Value value;
  };

  // The slot holding `key` with this hash, or null.
  template <class Probe>
  const Value* find(std::size_t hash, const Probe& key) const {
    const Slot& slot = slots_[hash % Slots];
    if (!slot.used || slot.hash != hash || !equal(slot.key, key)) return nullptr;
    return &slot.value;
  }

  template <class Probe>
  void put(std::size_t hash, const Probe& key, const Value& value) {
    Slot& slot = slots_[hash % Slots];
    slot.hash = hash;
    slot.used = true;
    slot.key.assign(key.begin(), key.end());
    slot.value = value;
  }

 private:
  template <class Probe>
  static bool equal(const Key& stored, const Probe& key) {
    return std::equal(stored.begin(), stored.end(), key.begin(), key.end());
  }

  std::array<Slot, Slots> slots_{};
};

}  // namespace line_memo
}  // namespace korva
