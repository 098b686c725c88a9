#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/foundation/regex.hpp"

#include <pcre2.h>

#include <algorithm>
#include <string>
#include <utility>

#include "core/foundation/fatal.hpp"

namespace korva {
namespace {

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// JIT matching needs a stack of its own; the default one is small enough
// that a long subject can run out of it. Each thread gets one lazily, since
// a JIT stack must not be shared by two matches at once.
struct ThreadJitStack {
  pcre2_jit_stack* stack = nullptr;
  ~ThreadJitStack() {
    if (stack != nullptr) pcre2_jit_stack_free(stack);
  }
};

pcre2_jit_stack* thread_jit_stack(void*) {
  thread_local ThreadJitStack holder;
  if (holder.stack == nullptr) holder.stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  return holder.stack;  // null falls back to the machine stack
}

pcre2_code* as_code(void* p) { return static_cast<pcre2_code*>(p); }
pcre2_match_context* as_context(void* p) { return static_cast<pcre2_match_context*>(p); }

// Offset just past the character that starts at `at` (a lone or broken
// byte counts as one character).
std::size_t next_char(std::string_view s, std::size_t at) {
  std::size_t i = at + 1;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && i - at < 4) ++i;
  return i;
}

}  // namespace

std::string RegexError::text() const { return pcre2_message(code); }

std::string_view RegexMatch::group(std::string_view subject, std::size_t i) const {
  if (!has(i)) return {};
  const Span& s = *spans_[i];
  if (s.begin > subject.size() || s.end > subject.size() || s.end < s.begin) return {};
  return subject.substr(s.begin, s.end - s.begin);
}

Regex::Regex(std::string_view pattern, RegexOptions options) : pattern_(pattern) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  // Unicode properties only matter to classes and escapes, which a literal
  // pattern has none of (and PCRE2 refuses the two together).
  flags |= options.literal ? PCRE2_LITERAL : PCRE2_UCP;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags,
                                   &error, &offset, nullptr);
  if (code == nullptr) {
    fatal("regular expression compiles: " + pattern_ + ": " + pcre2_message(error) + " at offset " +
          std::to_string(offset));
  }
  // A pattern the JIT cannot take still works through the interpreter.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  if (context == nullptr) fatal("regular expression match context can be created");
  pcre2_set_match_limit(context, options.match_limit);
  pcre2_jit_stack_assign(context, thread_jit_stack, nullptr);
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  code_ = code;
  context_ = context;
  captures_ = captures;
}

Regex::~Regex() {
  if (context_ != nullptr) pcre2_match_context_free(as_context(context_));
  if (code_ != nullptr) pcre2_code_free(as_code(code_));
}

Regex::Regex(Regex&& other) noexcept
    : pattern_(std::move(other.pattern_)),
      code_(std::exchange(other.code_, nullptr)),
      context_(std::exchange(other.context_, nullptr)),
      captures_(other.captures_) {}

Regex& Regex::operator=(Regex&& other) noexcept {
  if (this != &other) {
    if (context_ != nullptr) pcre2_match_context_free(as_context(context_));
    if (code_ != nullptr) pcre2_code_free(as_code(code_));
    pattern_ = std::move(other.pattern_);
    code_ = std::exchange(other.code_, nullptr);
    context_ = std::exchange(other.context_, nullptr);
    captures_ = other.captures_;
  }
  return *this;
}

RegexResult<std::optional<RegexMatch>> Regex::find(std::string_view subject, std::size_t start) const {
  if (start > subject.size()) return std::optional<RegexMatch>();
  static const char kEmpty[] = "";
  const char* data = subject.data() != nullptr ? subject.data() : kEmpty;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(as_code(code_), nullptr);
  if (md == nullptr) return std::unexpected(RegexError{PCRE2_ERROR_NOMEMORY});
  int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(data), subject.size(), start, 0, md,
                       as_context(context_));
  if (rc == PCRE2_ERROR_NOMATCH) {
    pcre2_match_data_free(md);
    return std::optional<RegexMatch>();
  }
  if (rc < 0) {
    pcre2_match_data_free(md);
    return std::unexpected(RegexError{rc});
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
  RegexMatch m;
  m.spans_.resize(captures_ + 1);
  // rc counts the groups up to the highest one that was set; later groups
  // took no part.
  for (std::size_t i = 0; i < m.spans_.size() && i < static_cast<std::size_t>(rc); ++i) {
    if (ov[2 * i] == PCRE2_UNSET) continue;
    m.spans_[i] = RegexMatch::Span{ov[2 * i], ov[2 * i + 1]};
  }
  pcre2_match_data_free(md);
  // \K inside a look-ahead can put the start after the end; treat the match
  // as empty at its end so callers never see a reversed span.
  if (m.spans_[0]->begin > m.spans_[0]->end) m.spans_[0]->begin = m.spans_[0]->end;
  return std::optional<RegexMatch>(std::move(m));
}

RegexResult<bool> Regex::test(std::string_view subject) const {
  auto r = find(subject);
  if (!r) return std::unexpected(r.error());
  return r->has_value();
}

RegexResult<std::vector<RegexMatch>> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  std::size_t at = 0;
  while (at <= subject.size()) {
    auto r = find(subject, at);
    if (!r) return std::unexpected(r.error());
    if (!r->has_value()) break;
    RegexMatch m = std::move(**r);
    std::size_t next = m.end();
    if (m.end() == m.begin() || next <= at) {
      if (m.end() >= subject.size()) {
        out.push_back(std::move(m));
        break;
      }
      next = next_char(subject, std::max(m.end(), at));
    }
    out.push_back(std::move(m));
    at = next;
  }
  return out;
}

}  // namespace korva
