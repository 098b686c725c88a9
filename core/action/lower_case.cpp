/*
 * Lower-cases text that may hold broken UTF-8. Pure ASCII goes through a byte loop; other text is
 * cut into runs of valid UTF-8, which ICU lower-cases by way of UTF-16, while the broken bytes
 * between runs are copied as they are. A run that ICU cannot handle is appended unchanged, so a
 * failure costs the lower-casing and not the text. The result can differ in length from the input,
 * so offsets into one do not fit the other.
 */
#include "core/action/lower_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

namespace korva {
namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the
// bytes there do not form one (overlong forms, surrogates and values past
// U+10FFFF count as broken).
std::size_t valid_sequence_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // Range allowed for the second byte. Four lead bytes narrow it: E0 80 80 is overlong and fails
  // because 80 is below A0, and ED A0 80 is a surrogate and fails because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a lone C3 at the end of the text needs two
  // bytes and has one.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Takes a whole run at once, because the form of a final sigma depends on the letters around it.
void append_lower_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 never needs more units than UTF-8 needs bytes; the extra one is for the terminator.
  std::vector<UChar> wide(run.size() + 1);
  int32_t wide_len = 0;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, run.data(),
                static_cast<int32_t>(run.size()), &status);
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  // Lower-casing can grow the text (U+0130 becomes two characters); ask
  // ICU for the size when the first guess is short.
  std::vector<UChar> lowered(static_cast<std::size_t>(wide_len) + 16);
  status = U_ZERO_ERROR;
  int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len,
                                     "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    lowered.resize(static_cast<std::size_t>(lowered_len) + 1);
    // ICU functions return at once when handed a failure status, so it is cleared before the
    // retry.
    status = U_ZERO_ERROR;
    lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(), wide_len, "",
                               &status);
  }
  if (U_FAILURE(status)) {
    out.append(run);
    return;
  }
  int32_t utf8_len = 0;
  status = U_ZERO_ERROR;
  // Called without a buffer only to learn the length; the overflow error is the expected outcome.
  u_strToUTF8(nullptr, 0, &utf8_len, lowered.data(), lowered_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    out.append(run);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(utf8_len));
  status = U_ZERO_ERROR;
  // The buffer has exactly utf8_len bytes and no room for a terminator, hence the warning
  // tolerated below.
  u_strToUTF8(out.data() + at, utf8_len, nullptr, lowered.data(), lowered_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    // Cuts off the partly written output first, so the run does not appear twice.
    out.resize(at);
    out.append(run);
  }
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string lower_case(std::string_view text) {
  bool ascii = true;
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) return ascii_lower(text);
  std::string out;
  out.reserve(text.size());
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = valid_sequence_length(text, i);
    if (n == 0) {
      // For "A", FF, "B" the run "A" is flushed at index 1, FF is copied, and the next run starts
      // at index 2.
      append_lower_run(text.substr(run_start, i - run_start), out);
      out.push_back(text[i]);
      ++i;
      run_start = i;
    } else {
      i += n;
    }
  }
  append_lower_run(text.substr(run_start), out);
  return out;
}

}  // namespace korva
