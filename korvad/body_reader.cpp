#include "korvad/body_reader.hpp"

namespace korva {

bool counts_as_reader(bool has_expect, std::optional<std::uint64_t> stated_length) {
  return has_expect || !stated_length || *stated_length >= kInlineBodyLimit;
}

bool ReaderSlots::try_acquire() {
  if (count_.fetch_add(1) >= kMaxBodyReaders) {
    count_.fetch_sub(1);
    return false;
  }
  return true;
}

void ReaderSlots::release() { count_.fetch_sub(1); }

bool BodyCollector::take(std::string_view chunk, std::chrono::steady_clock::time_point now) {
  if (verdict_ != Verdict::Complete) return false;
  if (now > deadline_) {
    verdict_ = Verdict::Late;
    return false;
  }
  if (chunk.size() > kMaxBodyBytes - body_.size()) {
    verdict_ = Verdict::TooLarge;
    return false;
  }
  body_.append(chunk);
  return true;
}

}  // namespace korva
