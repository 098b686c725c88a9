#pragma once
// Reading the body of a request, for both of the system's servers: a body
// of a stated length or one sent in chunks, under one size limit, so that
// the service and the broker read the same bytes from the same request.
// Bodies are read by the servers' connection side, never by the service's
// main thread, so a slow client cannot hold the engine; the limits bound
// how many slow bodies can be in flight, how long one may take and how
// large it may be.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/net/chunked_body.hpp"
#include "core/net/http_request_head.hpp"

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

// Reads the body a head announces from the bytes that follow the head: the
// stated number of bytes, the chunks decoded, or nothing when the head
// announces no body.
class BodyReader {
 public:
  enum class State { NeedMore, Done, Failed, TooLarge };

  // A stated length over `limit` (or past any number) is TooLarge before a
  // byte is read; chunks are decoded up to `limit` bytes of body.
  BodyReader(const RequestHead& head, std::size_t limit);

  // Takes the body's bytes from the front of `input`; at Done, what is
  // left there follows the body. A stated body is taken only once it is
  // whole, so until then its bytes stay in `input`.
  State feed(std::string& input);
  State state() const { return state_; }
  bool chunked() const { return chunks_.has_value(); }
  // Bytes of a stated body still missing beyond the `buffered` ones; 0 for
  // chunks, whose length is not known ahead.
  std::size_t still_missing(std::size_t buffered) const {
    return !chunks_ && buffered < length_ ? length_ - buffered : 0;
  }
  std::string& body() { return body_; }

 private:
  std::optional<ChunkedDecoder> chunks_;
  std::size_t length_ = 0;
  std::string body_;
  State state_ = State::NeedMore;
};

}  // namespace korva
