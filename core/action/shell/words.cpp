// The words of a shell command line: its simple commands, the words of one
// of them (with and without their quotes), the command name a word gives,
// and the filters that tell options from paths.

#include "core/action/shell/words.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <utility>

#include "core/action/char_set.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/shell/line_memo.hpp"
#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

using text::contains;

}  // namespace

std::vector<std::string> split_simple_commands(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view chunk : simple_command_views(command)) out.emplace_back(chunk);
  return out;
}

namespace {

// The bytes at which simple_command_views may cut: '&', '|', ';', and the
// line breaks "\n" and "\r\n".
constexpr std::array<bool, 256> kCutBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'&', '|', ';', '\n', '\r'}) t[c] = true;
  return t;
}();

// Calls `take` with each chunk of simple_command_views, in order.
template <class Take>
void each_simple_command(std::string_view command, Take&& take) {
  const std::size_t n = command.size();
  std::size_t start = 0;
  const auto emit = [&](std::size_t end) {
    const std::string_view chunk = trim_white_space(command.substr(start, end - start));
    if (!chunk.empty()) take(chunk);
  };
  std::size_t i = 0;
  while (i < n) {
    while (i < n && !kCutBytes[static_cast<unsigned char>(command[i])]) ++i;
    if (i >= n) break;
    const char c = command[i];
    std::size_t sep = 0;
    if (c == '&' || c == '|') {
      sep = (i + 1 < n && command[i + 1] == c) ? 2 : 1;
    } else if (c == ';' || c == '\n') {
      sep = 1;
    } else if (i + 1 < n && command[i + 1] == '\n') {
      sep = 2;  // "\r\n"
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(i);
    i += sep;
    start = i;
  }
  emit(n);
}

// The bytes quote_aware_command_views looks at outside quotes: what may
// open more than a plain word, a comment or a here-document, and the cuts.
constexpr std::array<bool, 256> kQuoteStops = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'\\', '`', '$', '#', '<', '(', '&', '|', ';', '\n', '\r'}) t[c] = true;
  return t;
}();

// The bytes quote_aware_command_views passes over at once: none of the
// above and no quote.
constexpr std::array<bool, 256> kQuotePlain = [] {
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = !kQuoteStops[c] && c != '\'' && c != '"';
  return t;
}();

// Whether the byte before a '#' lets it begin a word (and so a comment).
bool ends_a_word(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case ';':
    case '&':
    case '|':
    case '(':
    case ')':
    case '<':
    case '>':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<std::string_view> simple_command_views(std::string_view command) {
  std::vector<std::string_view> out;
  out.reserve(4);
  each_simple_command(command, [&](std::string_view chunk) { out.push_back(chunk); });
  return out;
}

std::vector<QuotedCommand> quote_aware_command_views(std::string_view command) {
  std::vector<QuotedCommand> out;
  out.reserve(4);
  const auto plain = [&] {
    out.clear();
    each_simple_command(command, [&](std::string_view chunk) { out.push_back({chunk, false}); });
    return std::move(out);
  };
  // A line without quotes gives the chunks of simple_command_views on the
  // walk below as well.
  const std::size_t n = command.size();
  const auto at = [&](std::size_t i) { return i < n ? command[i] : '\0'; };
  // After these the shell reads more than plain words and quotes: a
  // substitution, an expansion, ANSI-C or locale quoting.
  const auto opens_more = [&](std::size_t i) {
    const char next = at(i + 1);
    return command[i] == '$' && (next == '(' || next == '{' || next == '[' || next == '\'' || next == '"');
  };
  const auto is_separator = [](char c) { return c == '&' || c == '|' || c == ';' || c == '\n'; };
  std::size_t start = 0;
  bool quoted_separator = false;
  const auto emit = [&](std::size_t end) {
    const std::string_view chunk = trim_white_space(command.substr(start, end - start));
    if (!chunk.empty()) out.push_back({chunk, quoted_separator});
    quoted_separator = false;
  };
  std::size_t i = 0;
  while (i < n) {
    // Plain bytes are passed over in one run.
    while (i < n && kQuotePlain[static_cast<unsigned char>(command[i])]) ++i;
    if (i >= n) break;
    const char c = command[i];
    if (c == '\'') {
      const std::size_t close = command.find('\'', i + 1);
      if (close == std::string_view::npos) return plain();
      quoted_separator = quoted_separator || has_any(command.substr(i + 1, close - i - 1), "&|;\n");
      i = close + 1;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (; j < n && command[j] != '"'; ++j) {
        if (command[j] == '\\' || command[j] == '`' || opens_more(j)) return plain();
        quoted_separator = quoted_separator || is_separator(command[j]);
      }
      if (j >= n) return plain();
      i = j + 1;
      continue;
    }
    if (!kQuoteStops[static_cast<unsigned char>(c)]) {
      ++i;
      continue;
    }
    // A '#' that begins a word begins a comment, in which quotes mean
    // nothing.
    if (c == '\\' || c == '`' || opens_more(i) || (c == '#' && (i == 0 || ends_a_word(command[i - 1]))) ||
        (c == '<' && at(i + 1) == '<') || (c == '(' && at(i + 1) == '(')) {
      return plain();
    }
    std::size_t sep = 0;
    if (c == '&' || c == '|') {
      sep = at(i + 1) == c ? 2 : 1;
    } else if (c == ';' || c == '\n') {
      sep = 1;
    } else if (c == '\r' && at(i + 1) == '\n') {
      sep = 2;
    }
    if (sep == 0) {
      ++i;
      continue;
    }
    emit(i);
    i += sep;
    start = i;
  }
  emit(n);
  return out;
}

namespace {

std::vector<std::string> read_shell_words(std::string_view s) {
  std::vector<std::string> words;
  std::string current;
  bool has_word = false;  // characters, or a quoted run (even an empty one)
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"' || c == '\'') {
      const std::size_t close = s.find(c, i + 1);
      const std::size_t end = close == std::string_view::npos ? s.size() : close;
      current.append(s.substr(i + 1, end - i - 1));
      has_word = true;
      i = close == std::string_view::npos ? s.size() : close + 1;
      continue;
    }
    if (const std::size_t w = text::white_space_at(s, i); w > 0) {
      if (has_word) words.push_back(std::move(current));
      current.clear();
      has_word = false;
      i += w;
      continue;
    }
    current.push_back(c);
    has_word = true;
    ++i;
  }
  if (has_word) words.push_back(std::move(current));
  return words;
}

std::atomic<bool> memo_on{true};

}  // namespace

bool line_memo_enabled() { return memo_on.load(std::memory_order_relaxed); }
void set_line_memo_enabled(bool on) { memo_on.store(on, std::memory_order_relaxed); }

std::vector<std::string> shell_words(std::string_view s) {
  if (!line_memo_enabled() || s.size() > kLineMemoLongest) return read_shell_words(s);
  thread_local line_memo::Memo<std::string, std::vector<std::string>> memo;
  const std::size_t hash = line_memo::hash_text(s);
  if (const std::vector<std::string>* known = memo.find(hash, s)) return *known;
  std::vector<std::string> words = read_shell_words(s);
  memo.put(hash, s, words);
  return words;
}

namespace {

// What a byte is to shell_chunks: a quote, ASCII white space, a byte of a
// wider character (which may be white space), or a plain byte.
enum ChunkByte : std::uint8_t { kChunkPlain = 0, kChunkQuote, kChunkWhite, kChunkWide };

constexpr std::array<std::uint8_t, 256> kChunkBytes = [] {
  std::array<std::uint8_t, 256> t{};
  t['"'] = t['\''] = kChunkQuote;
  for (unsigned c = 0x09; c <= 0x0D; ++c) t[c] = kChunkWhite;
  t[' '] = kChunkWhite;
  for (unsigned c = 0x80; c < 256; ++c) t[c] = kChunkWide;
  return t;
}();

}  // namespace

std::vector<std::string_view> shell_chunks(std::string_view s) {
  std::vector<std::string_view> chunks;
  // One allocation for the words of a typical command.
  chunks.reserve(8);
  const std::size_t n = s.size();
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    const std::uint8_t kind = kChunkBytes[static_cast<unsigned char>(c)];
    if (kind == kChunkPlain) {
      if (start == std::string_view::npos) start = i;
      ++i;
      while (i < n && kChunkBytes[static_cast<unsigned char>(s[i])] == kChunkPlain) ++i;
      continue;
    }
    if (kind == kChunkQuote) {
      if (start == std::string_view::npos) start = i;
      const std::size_t close = s.find(c, i + 1);
      i = close == std::string_view::npos ? n : close + 1;
      continue;
    }
    const std::size_t w = kind == kChunkWhite ? 1 : text::wide_white_space_at(s, i);
    if (w > 0) {
      if (start != std::string_view::npos) chunks.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
      continue;
    }
    if (start == std::string_view::npos) start = i;
    ++i;
  }
  if (start != std::string_view::npos) chunks.push_back(s.substr(start));
  return chunks;
}

std::string unquote_word(std::string_view word) {
  if (std::none_of(word.begin(), word.end(), [](char c) { return c == '"' || c == '\'' || c == '\\'; })) {
    return std::string(word);
  }
  std::string w;
  w.reserve(word.size());
  for (char c : word) {
    if (c != '"' && c != '\'') w.push_back(c);
  }
  const bool looks_like_path = contains(w, "/") || w.starts_with("\\\\") || w.starts_with(".\\") ||
                               (w.size() > 1 && w[1] == ':');
  if (looks_like_path) return w;
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == '\\') {
      if (i + 1 < w.size()) out.push_back(w[++i]);
      continue;
    }
    out.push_back(w[i]);
  }
  return out;
}

std::string chunk_word(std::string_view chunk) {
  // A chunk without quotes or backslashes, nearly every one, is its word.
  if (std::none_of(chunk.begin(), chunk.end(), [](char c) { return c == '"' || c == '\'' || c == '\\'; })) {
    return std::string(chunk);
  }
  return unquote_word(text::strip_quotes(chunk));
}

std::string command_name(std::string_view word) {
  std::size_t from = 0;
  bool wide = false;  // a byte beyond ASCII after the last separator
  for (std::size_t i = 0; i < word.size(); ++i) {
    const char c = word[i];
    if (c == '/' || c == '\\') {
      from = i + 1;
      wide = false;
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      wide = true;
    }
  }
  std::string_view last = word.substr(from);
  // A command glued to the brackets of a sub-shell or group, as in
  // "(rm -rf x)" or "curl x | (sh)", is still that command.
  while (!last.empty() && (last.front() == '(' || last.front() == '{')) last.remove_prefix(1);
  while (!last.empty() && last.back() == ')') last.remove_suffix(1);
  // A package named with its version, as package runners take it
  // (npx rimraf@5, uvx tool@latest, pipx run tool==1.0), is that package.
  for (std::size_t i = 1; i < last.size(); ++i) {
    if (last[i] == '@' || (last[i] == '=' && i + 1 < last.size() && last[i + 1] == '=')) {
      last = last.substr(0, i);
      break;
    }
  }
  // ASCII names, nearly all of them, are lowered as they are copied;
  // others take the full Unicode mappings.
  std::string name;
  if (wide) {
    name = lower_case(last);
  } else {
    name.resize(last.size());
    for (std::size_t i = 0; i < last.size(); ++i) {
      const char c = last[i];
      name[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool is_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

bool is_switch(std::string_view word) {
  if (word.starts_with('-')) return true;
  if (!word.starts_with('/') || word.size() < 2 || word.size() > 3) return false;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(word[i]))) return false;
  }
  return true;
}

bool is_path_arg(std::string_view word) {
  return !is_option(word) && (text::char_count(word) > 3 || !word.starts_with('/'));
}

std::vector<std::string> path_args(std::span<const std::string> words, std::size_t skip) {
  std::vector<std::string> out;
  std::size_t seen = 0;
  for (const std::string& w : words) {
    if (!is_path_arg(w)) continue;
    if (seen++ < skip) continue;
    out.push_back(w);
  }
  return out;
}

std::size_t next_non_switch(std::span<const std::string> words, std::size_t from) {
  while (from < words.size() && is_switch(words[from])) ++from;
  return std::min(from, words.size());
}

std::vector<std::string> command_words(std::string_view command) {
  std::vector<std::string> out;
  for (std::string_view chunk : text::split_white_space(command)) {
    std::size_t start = 0;
    for (std::size_t i = 0; i <= chunk.size(); ++i) {
      if (i == chunk.size() || chunk[i] == ';' || chunk[i] == '&' || chunk[i] == '>' || chunk[i] == '|') {
        if (i > start) out.emplace_back(chunk.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  return out;
}

}  // namespace korva
