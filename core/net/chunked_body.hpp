#pragma once
// The chunked transfer coding of HTTP/1.1, read the same way for the
// requests the servers take and the replies the clients read: one decoder,
// so that no two parts of the system can see two different bodies in the
// same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korva {

// Decodes a body sent in chunks as its bytes arrive. The decoder never
// holds more than `limit` bytes of body; a larger body, a chunk size that
// is not hexadecimal or that would overflow, a chunk not followed by CRLF,
// a line not ended by CRLF, or a chunk line or trailer over their bounds
// fails it. Chunk extensions are let through unread, and trailers are read
// past and dropped.
class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Failed, TooLarge };

  // The longest chunk-size line, extensions included, and the most trailer
  // bytes after the last chunk.
  static constexpr std::size_t kMaxChunkLineBytes = 1024;
  static constexpr std::size_t kMaxTrailerBytes = 8192;

  explicit ChunkedDecoder(std::size_t limit) : limit_(limit) {}

  // Takes bytes from the front of `input` (it removes what it used) and
  // appends what they carry to the body. At Done, what is left in `input`
  // belongs to what follows the body. Once it is not NeedMore, the state
  // stays what it is.
  State feed(std::string& input);
  State state() const { return state_; }
  std::string& body() { return body_; }
  // How many bytes at the front of the body belong to chunks that arrived
  // whole.
  std::size_t whole_chunk_bytes() const { return whole_; }

 private:
  enum class Step { Size, Data, DataEnd, Trailer };

  std::size_t limit_;
  std::string body_;
  Step step_ = Step::Size;
  std::uint64_t left_ = 0;
  std::size_t whole_ = 0;
  std::size_t trailer_bytes_ = 0;
  State state_ = State::NeedMore;
};

// The body of a reply sent with chunked transfer coding (the bytes after
// the blank line that ends the head), decoded by ChunkedDecoder: the
// payload of the chunks that arrived whole before the last chunk, the end
// of the bytes or the first fault, whichever comes first. Trailers are not
// returned.
std::string dechunk_body(std::string_view body);

}  // namespace korva
