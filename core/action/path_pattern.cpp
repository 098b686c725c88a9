#include "core/action/path_pattern.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>

namespace korva {
namespace {

void set_bit(std::uint64_t* bits, unsigned char c) { bits[c >> 6] |= std::uint64_t{1} << (c & 63); }
void clear_bit(std::uint64_t* bits, unsigned char c) { bits[c >> 6] &= ~(std::uint64_t{1} << (c & 63)); }

void set_all(std::uint64_t* bits) {
  for (int k = 0; k < 4; ++k) bits[k] = ~std::uint64_t{0};
}

// A pattern longer than this is not compared byte by byte: the comparison
// then says the patterns meet, the cautious answer.
constexpr std::size_t kMaxCompared = 8192;

// Whether one text can start (end) with `a` and with `b`: the shorter is a
// start (end) of the longer.
bool starts_agree(std::string_view a, std::string_view b) {
  return a.size() <= b.size() ? b.starts_with(a) : a.starts_with(b);
}
bool ends_agree(std::string_view a, std::string_view b) {
  return a.size() <= b.size() ? b.ends_with(a) : a.ends_with(b);
}

}  // namespace

bool ShellPathWord::has_wildcard() const { return std::find(active.begin(), active.end(), true) != active.end(); }

ShellPathWord read_shell_path_word(std::string_view word) {
  ShellPathWord out;
  out.text.reserve(word.size());
  out.active.reserve(word.size());
  const auto put = [&](char c, bool can_be_active) {
    out.text.push_back(c);
    out.active.push_back(can_be_active && (c == '*' || c == '?' || c == '['));
  };
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c == '\'') {
      const std::size_t close = word.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? word.size() : close;
      for (std::size_t k = i + 1; k < end; ++k) put(word[k], false);
      i = end + 1;
      continue;
    }
    if (c == '"') {
      std::size_t k = i + 1;
      while (k < word.size() && word[k] != '"') {
        // Inside double quotes a backslash escapes only these characters.
        if (word[k] == '\\' && k + 1 < word.size() &&
            (word[k + 1] == '$' || word[k + 1] == '`' || word[k + 1] == '"' || word[k + 1] == '\\')) {
          ++k;
        }
        put(word[k], false);
        ++k;
      }
      i = k + 1;
      continue;
    }
    if (c == '\\') {
      if (i + 1 < word.size()) put(word[i + 1], false);
      i += 2;
      continue;
    }
    put(c, true);
    ++i;
  }
  return out;
}

ShellPathWord pattern_word(std::string_view text) {
  ShellPathWord out;
  out.text = std::string(text);
  out.active.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out.active[i] = text[i] == '*' || text[i] == '?' || text[i] == '[';
  return out;
}

PathPattern::PathPattern(const ShellPathWord& word, Options options) {
  const std::string& t = word.text;
  tokens_.reserve(t.size());
  // Bytes that continue a UTF-8 character: a one-character wildcard takes
  // a whole character, so it is followed by a run of these.
  Token continuation;
  continuation.kind = Token::Kind::Star;
  for (unsigned c = 0x80; c <= 0xBF; ++c) set_bit(continuation.bits, static_cast<unsigned char>(c));

  std::size_t i = 0;
  while (i < t.size()) {
    const bool part_start = i == 0 || t[i - 1] == '/';
    const bool hide_dot = options.hide_dot_names && part_start;
    const char c = t[i];
    const bool active = i < word.active.size() && word.active[i];
    Token tok;
    if (active && c == '*') {
      std::size_t j = i;
      while (j < t.size() && t[j] == '*' && j < word.active.size() && word.active[j]) ++j;
      tok.kind = Token::Kind::Star;
      set_all(tok.bits);
      if (!(options.double_star_crosses && j - i >= 2)) clear_bit(tok.bits, '/');
      tok.no_leading_dot = hide_dot;
      tokens_.push_back(tok);
      i = j;
      continue;
    }
    if (active && c == '?') {
      set_all(tok.bits);
      clear_bit(tok.bits, '/');
      if (hide_dot) clear_bit(tok.bits, '.');
      tokens_.push_back(tok);
      tokens_.push_back(continuation);
      ++i;
      continue;
    }
    if (active && c == '[') {
      // The bracket runs to the first ']' after at least one character;
      // without one the '[' is an ordinary character.
      std::size_t j = i + 1;
      bool negate = false;
      if (j < t.size() && (t[j] == '!' || t[j] == '^')) {
        negate = true;
        ++j;
      }
      const std::size_t body = j;
      if (j < t.size() && t[j] == ']') ++j;
      while (j < t.size() && t[j] != ']') {
        // A class such as [:alpha:] holds a ']' of its own.
        if (t[j] == '[' && j + 1 < t.size() && (t[j + 1] == ':' || t[j + 1] == '=' || t[j + 1] == '.')) {
          const std::size_t close = t.find(std::string{t[j + 1], ']'}, j + 2);
          if (close != std::string::npos) {
            j = close + 2;
            continue;
          }
        }
        ++j;
      }
      if (j < t.size()) {
        const std::string_view inside = std::string_view(t).substr(body, j - body);
        bool wide = inside.find("[:") != std::string_view::npos || inside.find("[=") != std::string_view::npos ||
                    inside.find("[.") != std::string_view::npos;
        for (char b : inside) wide = wide || (static_cast<unsigned char>(b) & 0x80) != 0;
        if (wide) {
          // Character classes and characters beyond ASCII are not worked
          // out: the bracket may take any character.
          set_all(tok.bits);
        } else {
          for (std::size_t k = 0; k < inside.size(); ++k) {
            const auto lo = static_cast<unsigned char>(inside[k]);
            if (k + 2 < inside.size() && inside[k + 1] == '-') {
              const auto hi = static_cast<unsigned char>(inside[k + 2]);
              for (unsigned b = lo; b <= hi; ++b) set_bit(tok.bits, static_cast<unsigned char>(b));
              k += 2;
            } else {
              set_bit(tok.bits, lo);
            }
          }
          if (negate) {
            for (int k = 0; k < 4; ++k) tok.bits[k] = ~tok.bits[k];
          }
        }
        clear_bit(tok.bits, '/');
        if (hide_dot) clear_bit(tok.bits, '.');
        tokens_.push_back(tok);
        if (wide || negate) tokens_.push_back(continuation);
        i = j + 1;
        continue;
      }
    }
    set_bit(tok.bits, static_cast<unsigned char>(c));
    tokens_.push_back(tok);
    ++i;
  }
  find_fixed_texts();
}

void PathPattern::find_fixed_texts() {
  // A token is fixed text when it takes exactly one byte.
  const auto fixed_byte = [](const Token& t, char& out) {
    if (t.kind != Token::Kind::Set) return false;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
      count += std::popcount(t.bits[k]);
      if (t.bits[k] != 0) out = static_cast<char>(k * 64 + std::countr_zero(t.bits[k]));
    }
    return count == 1;
  };
  std::string run;
  bool leading = true;
  parts_known_ = true;
  parts_.emplace_back();
  for (const Token& t : tokens_) {
    char c = 0;
    const bool fixed = fixed_byte(t, c);
    if (fixed) {
      run.push_back(c);
      if (leading) lead_.push_back(c);
    } else {
      leading = false;
      if (!run.empty()) runs_.push_back(std::move(run));
      run.clear();
      // A wildcard that may take a '/' leaves the parts of a match open.
      if ((t.bits['/' >> 6] >> ('/' & 63) & 1) != 0) parts_known_ = false;
    }
    if (fixed && c == '/') {
      parts_.emplace_back();
      continue;
    }
    Part& part = parts_.back();
    ++part.width;
    if (fixed) {
      if (part.fixed) part.lead.push_back(c);
      part.tail.push_back(c);
    } else {
      part.fixed = false;
      part.tail.clear();
      part.star = part.star || t.kind == Token::Kind::Star;
    }
  }
  tail_ = run;
  if (!run.empty()) runs_.push_back(std::move(run));
  if (!parts_known_) parts_.clear();
}

// Whether some match may hold `text`, read through the parts: each piece of
// the text between two '/' must be able to be a whole part, the first the
// end of a part and the last the start of the next.
bool PathPattern::can_contain(std::string_view text) const {
  if (!parts_known_) return true;
  // The pieces of the text between its '/', read one after another.
  const auto piece_at = [&text](std::size_t& from) {
    const std::size_t slash = text.find('/', from);
    const std::string_view piece =
        text.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    from = slash == std::string_view::npos ? text.size() + 1 : slash + 1;
    return piece;
  };
  const auto holds = [](const Part& p, std::string_view piece) {
    return p.fixed ? p.lead.find(piece) != std::string::npos : true;
  };
  const auto ends_with = [](const Part& p, std::string_view piece) {
    return p.fixed ? std::string_view(p.tail).ends_with(piece) : ends_agree(p.tail, piece);
  };
  const auto starts_with = [](const Part& p, std::string_view piece) {
    return p.fixed ? std::string_view(p.lead).starts_with(piece) : starts_agree(p.lead, piece);
  };
  const auto is = [](const Part& p, std::string_view piece) {
    if (p.fixed) return p.lead == piece;
    return starts_agree(p.lead, piece) && ends_agree(p.tail, piece) && (p.star || p.width == piece.size());
  };
  const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '/'));
  if (n == 0) return std::any_of(parts_.begin(), parts_.end(), [&](const Part& p) { return holds(p, text); });
  for (std::size_t k = 0; k + n < parts_.size(); ++k) {
    std::size_t from = 0;
    bool fits = ends_with(parts_[k], piece_at(from));
    for (std::size_t i = 1; fits && i < n; ++i) fits = is(parts_[k + i], piece_at(from));
    if (fits && starts_with(parts_[k + n], piece_at(from))) return true;
  }
  return false;
}

PathPattern::PathPattern(std::string_view rule) : PathPattern([&] {
  // In rule text a backslash makes the next character ordinary.
  ShellPathWord w;
  for (std::size_t i = 0; i < rule.size(); ++i) {
    if (rule[i] == '\\' && i + 1 < rule.size()) {
      w.text.push_back(rule[++i]);
      w.active.push_back(false);
      continue;
    }
    w.text.push_back(rule[i]);
    w.active.push_back(rule[i] == '*' || rule[i] == '?' || rule[i] == '[');
  }
  return w;
}(), Options{true, false}) {}

bool patterns_may_meet(const PathPattern& a, const PathPattern& b) {
  if (!starts_agree(a.lead_, b.lead_) || !ends_agree(a.tail_, b.tail_)) return false;
  for (const std::string& run : b.runs_) {
    if (!a.can_contain(run)) return false;
  }
  for (const std::string& run : a.runs_) {
    if (!b.can_contain(run)) return false;
  }
  return true;
}

bool patterns_meet(const PathPattern& a, const PathPattern& b) {
  if (a.tokens_.size() > kMaxCompared || b.tokens_.size() > kMaxCompared) return true;
  return patterns_may_meet(a, b) && patterns_meet_directly(a, b);
}

bool patterns_meet_directly(const PathPattern& a, const PathPattern& b) {
  const std::size_t n = a.tokens_.size();
  const std::size_t m = b.tokens_.size();
  if (n > kMaxCompared || m > kMaxCompared) return true;
  // States: position in each pattern, and for each whether the star there
  // has taken a byte already (a star that hides dot names may not start
  // with '.').
  const std::size_t width = (m + 1) * 4;
  // Kept between calls: the comparison runs for many words of a command.
  thread_local std::vector<std::uint8_t> seen;
  thread_local std::vector<std::size_t> stack;
  seen.assign((n + 1) * width, 0);
  stack.clear();
  const auto push = [&](std::size_t i, std::size_t j, unsigned fa, unsigned fb) {
    const std::size_t s = i * width + j * 4 + fa * 2 + fb;
    if (seen[s] != 0) return;
    seen[s] = 1;
    stack.push_back(s);
  };
  push(0, 0, 0, 0);
  while (!stack.empty()) {
    const std::size_t s = stack.back();
    stack.pop_back();
    const std::size_t i = s / width;
    const std::size_t j = (s % width) / 4;
    const unsigned fa = (s >> 1) & 1;
    const unsigned fb = s & 1;
    if (i == n && j == m) return true;
    using Kind = PathPattern::Token::Kind;
    const auto* ta = i < n ? &a.tokens_[i] : nullptr;
    const auto* tb = j < m ? &b.tokens_[j] : nullptr;
    if (ta != nullptr && ta->kind == Kind::Star) push(i + 1, j, 0, fb);
    if (tb != nullptr && tb->kind == Kind::Star) push(i, j + 1, fa, 0);
    if (ta == nullptr || tb == nullptr) continue;
    std::uint64_t ba[4];
    std::uint64_t bb[4];
    std::copy(ta->bits, ta->bits + 4, ba);
    std::copy(tb->bits, tb->bits + 4, bb);
    if (ta->kind == Kind::Star && ta->no_leading_dot && fa == 0) clear_bit(ba, '.');
    if (tb->kind == Kind::Star && tb->no_leading_dot && fb == 0) clear_bit(bb, '.');
    bool overlap = false;
    for (int k = 0; k < 4; ++k) overlap = overlap || (ba[k] & bb[k]) != 0;
    if (!overlap) continue;
    const bool star_a = ta->kind == Kind::Star;
    const bool star_b = tb->kind == Kind::Star;
    push(star_a ? i : i + 1, star_b ? j : j + 1, star_a ? 1 : 0, star_b ? 1 : 0);
  }
  return false;
}

std::string escape_pattern(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace korva
