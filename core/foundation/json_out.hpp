#pragma once
// The buffer the JSON writers fill; shared by json.cpp and the writers of
// records laid out straight as canonical text (canonical_object.hpp).

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

namespace korva::json_detail {

// The output of a writer. Appending to a std::string byte by byte goes
// through out-of-line library calls; the writers are on the path of every
// decision (each one is hashed), so they fill a buffer of their own and
// hand it over as a string at the end.
class Out {
 public:
  // `expected` is room taken at once, so that a text of megabytes is not
  // copied over and over as it grows; `limit` caps the text, and what would
  // go beyond it is dropped.
  explicit Out(std::size_t expected = 256, std::size_t limit = std::numeric_limits<std::size_t>::max())
      : limit_(limit) {
    take_room(std::min(std::max<std::size_t>(expected, 256), limit_));
  }

  void put(char c) {
    if (len_ == buf_.size() && !grow(1)) return;
    buf_.data()[len_++] = c;
  }
  void put(std::string_view s) {
    // An empty view may point nowhere, and memcpy must not be handed that.
    if (s.empty()) return;
    if (buf_.size() - len_ < s.size() && !grow(s.size())) s = s.substr(0, buf_.size() - len_);
    std::memcpy(buf_.data() + len_, s.data(), s.size());
    len_ += s.size();
  }
  void put(const char* p, std::size_t n) { put(std::string_view(p, n)); }
  void fill(std::size_t n, char c) {
    if (buf_.size() - len_ < n && !grow(n)) n = buf_.size() - len_;
    std::memset(buf_.data() + len_, c, n);
    len_ += n;
  }

  // Bytes that can still be written before the limit.
  std::size_t room() const { return limit_ - len_; }
  bool full() const { return len_ == limit_; }

  std::string finish() {
    buf_.resize(len_);
    return std::move(buf_);
  }

 private:
  // Kept out of line so that the common path of put() stays small enough
  // to be inlined at every call. The new room is left as it is, not
  // cleared: every byte of it is written before finish() hands over the
  // first len_ bytes, and clearing megabytes of room for a large text cost
  // as much as writing it. False when the limit leaves less than `need`.
  [[gnu::noinline]] bool grow(std::size_t need) {
    const std::size_t want = std::min(std::max(buf_.size() * 2, len_ + need), limit_);
    if (want > buf_.size()) take_room(want);
    return buf_.size() - len_ >= need;
  }

  // The size is returned by the callback, not taken from its argument: the
  // library may hand over the whole capacity, which can be more than asked.
  void take_room(std::size_t size) {
    buf_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }

  std::string buf_;
  std::size_t len_ = 0;
  std::size_t limit_;
};

}  // namespace korva::json_detail
