/*
 * Decides whether a body counts as a reader, counts the slots, and collects one body from bytes as
 * they arrive. The constructor picks chunks or a stated length, and feed is then called with the
 * growing input until the state leaves NeedMore.
 */
#include "core/net/body_reader.hpp"

namespace korva {

bool counts_as_reader(bool has_expect, std::optional<std::uint64_t> stated_length) {
  return has_expect || !stated_length || *stated_length >= kInlineBodyLimit;
}

bool ReaderSlots::try_acquire() {
  // fetch_add returns the count before adding: with 16 taken it gives 16, so the add is undone and
  // the refused caller has nothing to release.
  if (count_.fetch_add(1) >= kMaxBodyReaders) {
    count_.fetch_sub(1);
    return false;
  }
  return true;
}

void ReaderSlots::release() { count_.fetch_sub(1); }

BodyReader::BodyReader(const RequestHead& head, std::size_t limit) {
  // Chunking wins over a stated length, which is then not looked at.
  if (head.chunked) {
    chunks_.emplace(limit);
  } else if (head.content_length_too_large || head.content_length.value_or(0) > limit) {
    state_ = State::TooLarge;
  } else {
    length_ = static_cast<std::size_t>(head.content_length.value_or(0));
  }
}

BodyReader::State BodyReader::feed(std::string& input) {
  // A settled reader takes no more bytes, so what follows the body stays in `input`.
  if (state_ != State::NeedMore) return state_;
  if (chunks_) {
    switch (chunks_->feed(input)) {
      case ChunkedDecoder::State::NeedMore:
        return state_;
      case ChunkedDecoder::State::Done:
        body_ = std::move(chunks_->body());
        return state_ = State::Done;
      case ChunkedDecoder::State::Failed:
        return state_ = State::Failed;
      case ChunkedDecoder::State::TooLarge:
        return state_ = State::TooLarge;
    }
    return state_;
  }
  if (input.size() < length_) return state_;
  if (input.size() == length_) {
    // The usual case: nothing follows the body, which is taken over whole.
    body_.swap(input);
    input.clear();
  } else {
    body_.assign(input, 0, length_);
    input.erase(0, length_);
  }
  return state_ = State::Done;
}

}  // namespace korva
