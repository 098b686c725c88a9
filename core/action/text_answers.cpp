/*
 * Keeps small answers in an open-addressed hash table and hands out one such table per context and
 * thread. Slots hold only entry numbers, so growing the table rebuilds the slots and leaves
 * entries and text in their order. Looking up and storing must use the same hash and the same
 * probe order. Size bounds are applied when a context is asked for, not when an answer is stored.
 */
#include "core/action/text_answers.hpp"

#include <array>
#include <cstring>
#include <string>
#include <utility>

namespace korva {

std::uint64_t TextAnswers::hash_of(std::uint8_t kind, std::string_view text) {
  // Eight bytes at a time, each word mixed in by a multiply.
  std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ (static_cast<std::uint64_t>(kind) << 56) ^ text.size();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    h = (h ^ w) * 0xFF51AFD7ED558CCDULL;
    h ^= h >> 32;
  }
  // For 11 bytes the loop takes bytes 0 to 7 and this takes 3 to 10. Texts of 4 to 7 bytes use two
  // overlapping halves; for shorter ones the first, middle and last byte cover them whole.
  if (i < text.size()) {
    // The last bytes, read as whole words that may overlap those above:
    // the length is mixed in already, so equal texts still hash alike.
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t w = 0;
    if (n >= 8) {
      std::memcpy(&w, p + n - 8, 8);
    } else if (n >= 4) {
      std::uint32_t lo = 0;
      std::uint32_t hi = 0;
      std::memcpy(&lo, p, 4);
      std::memcpy(&hi, p + n - 4, 4);
      w = lo | (static_cast<std::uint64_t>(hi) << 32);
    } else {
      w = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
          (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
    }
    h = (h ^ w) * 0xC4CEB9FE1A85EC53ULL;
  }
  h ^= h >> 29;
  return h;
}

std::optional<std::uint8_t> TextAnswers::find(std::uint8_t kind, std::string_view text) const {
  if (slots_.empty()) return std::nullopt;
  const std::uint64_t h = hash_of(kind, text);
  const std::size_t mask = slots_.size() - 1;
  // Ends because put keeps half the slots free. A free slot proves the text absent, as entries are
  // not removed one by one.
  for (std::size_t at = h & mask;; at = (at + 1) & mask) {
    const std::uint32_t slot = slots_[at];
    if (slot == 0) return std::nullopt;
    const Entry& e = entries_[slot - 1];
    if (e.hash == h && e.kind == kind && e.size == text.size() &&
        std::string_view(texts_).substr(e.at, e.size) == text) {
      return e.answer;
    }
  }
}

void TextAnswers::put(std::uint8_t kind, std::string_view text, std::uint8_t answer) {
  // With 64 slots the 32nd entry still fits (32 * 2 = 64) and the 33rd doubles them.
  if ((entries_.size() + 1) * 2 > slots_.size()) {
    // Grown to keep at least half the slots free, each entry put back.
    std::vector<std::uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t k = 0; k < entries_.size(); ++k) {
      std::size_t at = entries_[k].hash & mask;
      while (slots[at] != 0) at = (at + 1) & mask;
      slots[at] = static_cast<std::uint32_t>(k + 1);
    }
    slots_ = std::move(slots);
    if (entries_.empty()) {
      entries_.reserve(16);
      texts_.reserve(1024);
    }
  }
  const std::uint64_t h = hash_of(kind, text);
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = h & mask;
  while (slots_[at] != 0) {
    Entry& e = entries_[slots_[at] - 1];
    if (e.hash == h && e.kind == kind && e.size == text.size() &&
        std::string_view(texts_).substr(e.at, e.size) == text) {
      e.answer = answer;
      return;
    }
    at = (at + 1) & mask;
  }
  // Entries hold offsets because appending may move texts_; the offset is its size before the
  // append.
  entries_.push_back(Entry{h, texts_.size(), text.size(), kind, answer});
  texts_.append(text);
  slots_[at] = static_cast<std::uint32_t>(entries_.size());
}

TextAnswers& KeptAnswers::for_context(std::string_view context) {
  constexpr std::size_t kContexts = 4;
  constexpr std::size_t kMaxAnswers = 4096;
  constexpr std::size_t kMaxTextBytes = 256 * 1024;
  struct Kept {
    std::string context;
    TextAnswers answers;
    std::uint64_t used = 0;
  };
  thread_local std::array<Kept, kContexts> kept;
  thread_local std::uint64_t clock = 0;
  ++clock;
  Kept* oldest = &kept[0];
  for (Kept& k : kept) {
    if (k.used != 0 && k.context == context) {
      k.used = clock;
      if (k.answers.count() > kMaxAnswers || k.answers.text_bytes() > kMaxTextBytes) k.answers = TextAnswers();
      return k.answers;
    }
    // A slot not yet used has 0 and so is taken first. With A to D used at 1 to 4 and A again at
    // 5, a new context at 6 replaces B.
    if (k.used < oldest->used) oldest = &k;
  }
  oldest->context.assign(context);
  oldest->answers = TextAnswers();
  oldest->used = clock;
  return oldest->answers;
}

}  // namespace korva
