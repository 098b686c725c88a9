#pragma once
// The limits on request bodies. Bodies are read by the HTTP side, never
// by the main thread, so a slow client cannot hold the engine; the limits
// bound how many slow bodies can be in flight, how long one may take and
// how large it may be.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korva {

// A body that states a length below this, without an Expect header, is a
// small body: it is read at once and never counts against the readers.
inline constexpr std::uint64_t kInlineBodyLimit = 1025;
// The largest body taken; a larger one is refused as a bad body rather than
// cut, since a cut body would read as other JSON than the caller sent.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;
// At most this many larger bodies are read at once; one more gets "busy".
inline constexpr int kMaxBodyReaders = 16;
// A body must be complete this long after its reading began.
inline constexpr std::chrono::seconds kBodyDeadline{10};

// True when reading the body counts against the readers: the request has an
// Expect header, states no length, or states kInlineBodyLimit bytes or more.
bool counts_as_reader(bool has_expect, std::optional<std::uint64_t> stated_length);

// The process-wide count of bodies being read under the reader limit.
class ReaderSlots {
 public:
  // Takes a slot, or gives false when kMaxBodyReaders are taken already.
  bool try_acquire();
  void release();
  int in_use() const { return count_.load(); }

 private:
  std::atomic<int> count_{0};
};

// Collects one body chunk by chunk and judges it.
class BodyCollector {
 public:
  enum class Verdict { Complete, TooLarge, Late };

  explicit BodyCollector(std::chrono::steady_clock::time_point deadline) : deadline_(deadline) {}

  // Takes the next chunk as it arrived at `now`; false when reading must
  // stop because the body grew past kMaxBodyBytes or came too late.
  bool take(std::string_view chunk, std::chrono::steady_clock::time_point now);

  Verdict verdict() const { return verdict_; }
  std::string& body() { return body_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
  std::string body_;
  Verdict verdict_ = Verdict::Complete;
};

}  // namespace korva
