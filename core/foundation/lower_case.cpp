/*
 * Lower-cases UTF-8 text: pure ASCII takes a byte-wise path, while other text is split into
 * decodable runs that go through UTF-16 and ICU. Bytes that do not decode are copied unchanged
 * between runs. The class method keeps short ASCII results in its fixed buffer and sends the rest
 * through the general function.
 */
#include "core/foundation/lower_case.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <vector>

#include "core/foundation/utf8.hpp"

namespace korva {
namespace {

// Any ICU failure appends the run as it came, so text is never dropped.
void append_lower_run(std::string_view run, std::string& out) {
  if (run.empty()) return;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 needs at most one unit per UTF-8 byte, so this always fits, terminator included.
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
    // On overflow ICU has returned the full length needed, so one retry is enough.
    lowered.resize(static_cast<std::size_t>(lowered_len) + 1);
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
  // Measuring pass: with no buffer, overflow is the expected result and still sets the length.
  u_strToUTF8(nullptr, 0, &utf8_len, lowered.data(), lowered_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) {
    out.append(run);
    return;
  }
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(utf8_len));
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data() + at, utf8_len, nullptr, lowered.data(), lowered_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
    out.resize(at);
    out.append(run);
  }
}

}  // namespace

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
  // Whole runs are passed on because lower-casing can depend on neighbours, as with a final Greek
  // sigma.
  while (i < text.size()) {
    const std::size_t n = utf8_front(text.substr(i)).first;
    if (n == 0) {
      append_lower_run(text.substr(run_start, i - run_start), out);
      out.push_back(text[i]);
      ++i;
      run_start = i;
    } else {
      i += n;
    }
  }
  // Flushes the run that no undecodable byte ended.
  append_lower_run(text.substr(run_start), out);
  return out;
}

void LowerCased::assign(std::string_view text) {
  long_.clear();
  if (text.size() <= kShort) {
    bool ascii = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      ascii = ascii && static_cast<unsigned char>(c) < 0x80;
      short_[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (ascii) {
      // Set only once every byte proved ASCII; otherwise the bytes already written to the short
      // buffer are disregarded.
      size_ = text.size();
      return;
    }
  }
  // Longer text, and text outside ASCII, which may change its length.
  long_ = lower_case(text);
  // An empty lowering of a non-empty text is shown as the empty short text.
  size_ = 0;
}

}  // namespace korva
