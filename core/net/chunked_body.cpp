/*
 * Decodes a chunked HTTP body with a state machine that can stop at any byte and go on at the next
 * call. Each pass of the loop reads one step: a size line, its data, the CRLF after the data, then
 * back to the next size line, until a zero size leads to the trailer lines. The step, the bytes
 * still owed and the body live in the decoder between calls, while unread bytes wait in the
 * caller's string. A one-shot helper runs the same decoder over a complete text.
 */
#include "core/net/chunked_body.hpp"

#include <algorithm>

#include "core/foundation/ascii_text.hpp"

namespace korva {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

ChunkedDecoder::State ChunkedDecoder::feed(std::string& input) {
  std::size_t used = 0;
  // Exits from the loop pass through here, so the bytes counted in `used` are erased in one go and
  // the state is kept for the next call.
  const auto finish = [&](State state) {
    input.erase(0, used);
    state_ = state;
    return state;
  };
  if (state_ != State::NeedMore) return state_;
  for (;;) {
    const std::string_view rest = std::string_view(input).substr(used);
    switch (step_) {
      case Step::Size: {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          return finish(rest.size() > kMaxChunkLineBytes ? State::Failed : State::NeedMore);
        }
        // The test for 0 must come before `rest[lf - 1]`, whose index would otherwise wrap.
        if (lf > kMaxChunkLineBytes || lf == 0 || rest[lf - 1] != '\r') return finish(State::Failed);
        const std::string_view line = rest.substr(0, lf - 1);
        std::size_t i = 0;
        std::uint64_t size = 0;
        for (; i < line.size(); ++i) {
          const int digit = hex_digit(line[i]);
          if (digit < 0) break;
          // A size past the limit stops the reading before the number could
          // overflow, whatever the limit; leading zeros keep it where it is.
          if (size > (UINT64_MAX >> 4)) return finish(State::TooLarge);
          size = size * 16 + static_cast<std::uint64_t>(digit);
          if (size > limit_) return finish(State::TooLarge);
        }
        if (i == 0) return finish(State::Failed);
        // Chunk extensions are let through unread; nothing else may follow
        // the size.
        const std::string_view after = trim_blanks(line.substr(i));
        if (!after.empty() && after.front() != ';') return finish(State::Failed);
        for (char c : after) {
          if (c != '\t' && is_control(static_cast<unsigned char>(c))) return finish(State::Failed);
        }
        used += lf + 1;
        if (size == 0) {
          step_ = Step::Trailer;
          break;
        }
        // The subtraction cannot wrap, since only chunks that fit were let in before. With a limit
        // of 1024 and 512 bytes held, a size of 201 (513) is refused.
        if (size > limit_ - body_.size()) return finish(State::TooLarge);
        left_ = size;
        step_ = Step::Data;
        break;
      }
      case Step::Data: {
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
        body_.append(rest.substr(0, take));
        used += take;
        left_ -= take;
        if (left_ > 0) return finish(State::NeedMore);
        step_ = Step::DataEnd;
        break;
      }
      case Step::DataEnd: {
        if (rest.size() < 2) return finish(State::NeedMore);
        if (rest.substr(0, 2) != "\r\n") return finish(State::Failed);
        used += 2;
        // Moves only after the closing CRLF, so data of an unfinished chunk lies past this mark.
        whole_ = body_.size();
        step_ = Step::Size;
        break;
      }
      case Step::Trailer: {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) {
          return finish(trailer_bytes_ + rest.size() > kMaxTrailerBytes ? State::Failed : State::NeedMore);
        }
        if (lf == 0 || rest[lf - 1] != '\r') return finish(State::Failed);
        used += lf + 1;
        // A line of CRLF alone ends the trailers and is not counted against their bound.
        if (lf == 1) return finish(State::Done);
        trailer_bytes_ += lf + 1;
        if (trailer_bytes_ > kMaxTrailerBytes) return finish(State::Failed);
        break;
      }
    }
  }
}

std::string dechunk_body(std::string_view body) {
  // No chunk can be longer than the bytes that carry it, so the whole text
  // is the limit.
  ChunkedDecoder decoder(body.size());
  std::string input(body);
  (void)decoder.feed(input);
  // The count is kept apart from the string, so it still holds after the move. For
  // "4\r\nWiki\r\n5\r\npedi" the body is "Wikipedi" and the count 4, which leaves "Wiki".
  std::string out = std::move(decoder.body());
  out.resize(decoder.whole_chunk_bytes());
  return out;
}

}  // namespace korva
