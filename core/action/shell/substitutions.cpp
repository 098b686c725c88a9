// Finding the commands the shell runs inside a command line before it runs
// the line itself: $( ), backquotes, <( ) and >( ), also inside double
// quotes and here-documents.

#include "core/action/shell/substitutions.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "core/action/text_scan.hpp"
#include "core/foundation/shared_helpers.hpp"

namespace korva {
namespace {

// Substitutions nested deeper than this inside one another are not
// delimited; the command is then unreadable.
constexpr unsigned kMaxNesting = 32;
constexpr std::size_t kMaxSubstitutions = 256;

bool is_shell_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The characters that open or close something in shell code: quotes,
// escapes, substitutions, redirections (process substitutions and here-
// documents), line ends (here-document bodies) and comments.
constexpr std::array<bool, 256> kSpecialBytes = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : {'\\', '\n', '\'', '"', '`', '$', '<', '>', '#'}) t[c] = true;
  return t;
}();
bool is_special(char c) { return kSpecialBytes[static_cast<unsigned char>(c)]; }
bool is_shell_meta(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// Reads a command line the way the shell delimits its quotes and
// substitutions, without expanding anything. Each reader returns false
// when what it reads cannot be delimited with certainty.
class SubstitutionScanner {
 public:
  explicit SubstitutionScanner(std::string_view s) : s_(s) {}

  SubstitutionScan run() {
    std::size_t end = 0;
    if (!code(0, false, true, 0, end)) out_.unreadable = true;
    return std::move(out_);
  }

 private:
  struct HereDoc {
    std::string delimiter;
    bool quoted = false;
    bool strip_tabs = false;
  };

  std::string_view s_;
  SubstitutionScan out_;

  // A command line with very many substitutions is not taken apart one by
  // one; it is unreadable.
  void record_command(std::string body) {
    if (out_.commands.size() >= kMaxSubstitutions) {
      out_.unreadable = true;
      return;
    }
    out_.commands.push_back(std::move(body));
  }

  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }

  bool escaped_code_at(std::size_t i) const { return at(i) == '`' || (at(i) == '$' && at(i + 1) == '('); }

  void note_quoted(std::string_view text) {
    if (text.find("$(") != std::string_view::npos || text.find('`') != std::string_view::npos) {
      out_.quoted_code = true;
    }
  }

  bool starts_keyword(std::size_t i, std::string_view word) const {
    return s_.substr(i, word.size()) == word &&
           (i + word.size() == s_.size() || is_shell_blank(s_[i + word.size()]) || is_shell_meta(s_[i + word.size()]));
  }

  // Shell code from `pos` to the end of the text or, `in_paren`, to the
  // ")" that closes a substitution (its position goes to `end`). Only
  // `record` code lists the substitutions it meets.
  bool code(std::size_t pos, bool in_paren, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    const std::size_t n = s_.size();
    std::vector<HereDoc> docs;
    int parens = 0;
    bool word_start = true;
    std::size_t i = pos;
    while (i < n) {
      const char c = s_[i];
      if (!in_paren && !is_special(c)) {
        // Outside a substitution only the characters above count; a run of
        // others is passed in one step, remembering how it ends.
        std::size_t j = i + 1;
        while (j < n && !is_special(s_[j])) ++j;
        word_start = is_shell_blank(s_[j - 1]) || is_shell_meta(s_[j - 1]);
        i = j;
        continue;
      }
      bool next_word_start = false;
      std::size_t close = 0;
      switch (c) {
        case '\\':
          if (escaped_code_at(i + 1)) out_.quoted_code = true;
          i += 2;
          break;
        case '\n':
          ++i;
          if (!docs.empty()) {
            if (!here_doc_bodies(i, docs, record, level)) return false;
            docs.clear();
          }
          next_word_start = true;
          break;
        case '\'': {
          close = s_.find('\'', i + 1);
          if (close == std::string_view::npos) return false;
          note_quoted(s_.substr(i + 1, close - i - 1));
          i = close + 1;
          break;
        }
        case '"':
          if (!expanding(i + 1, n, true, record, level + 1, close)) return false;
          i = close + 1;
          break;
        case '`':
          if (!backquoted(i, record, level + 1, close)) return false;
          i = close + 1;
          break;
        case '$':
          if (at(i + 1) == '\'') {
            std::size_t j = i + 2;
            while (j < n && s_[j] != '\'') j += s_[j] == '\\' ? 2 : 1;
            if (j >= n) return false;
            note_quoted(s_.substr(i + 2, j - i - 2));
            i = j + 1;
          } else if (at(i + 1) == '(') {
            if (!dollar_paren(i, record, level + 1, close)) return false;
            i = close + 1;
          } else {
            ++i;
          }
          break;
        case '<':
        case '>':
          if (c == '<' && at(i + 1) == '<' && at(i + 2) == '<') {
            i += 3;  // a here-string: an ordinary word follows
          } else if (c == '<' && at(i + 1) == '<') {
            HereDoc doc;
            if (!here_doc_word(i + 2, doc, i)) return false;
            docs.push_back(std::move(doc));
          } else if (at(i + 1) == '(') {
            if (!code(i + 2, true, false, level + 1, close)) return false;
            if (record) record_command(std::string(s_.substr(i + 2, close - i - 2)));
            i = close + 1;
          } else {
            ++i;
          }
          next_word_start = true;
          break;
        case '#':
          if (word_start) {
            // A comment runs to the end of the line; nothing in it runs.
            const std::size_t nl = s_.find('\n', i);
            i = nl == std::string_view::npos ? n : nl;
          } else {
            ++i;
          }
          break;
        default:
          if (in_paren) {
            // The shell ends a substitution at the ")" that balances it;
            // the bare ")" of a case pattern would end it early here.
            if (word_start && starts_keyword(i, "case")) out_.unreadable = true;
            if (c == '(') ++parens;
            if (c == ')') {
              if (parens == 0) {
                end = i;
                return docs.empty();
              }
              --parens;
            }
          }
          next_word_start = is_shell_blank(c) || is_shell_meta(c);
          ++i;
          break;
      }
      word_start = next_word_start;
    }
    if (in_paren) return false;
    end = n;
    return true;
  }

  // Text in which only $( ), backquotes and backslashes count: the inside
  // of double quotes (to the closing quote when `to_quote`), a here-
  // document body and an arithmetic expression (to `to`).
  bool expanding(std::size_t pos, std::size_t to, bool to_quote, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    std::size_t i = pos;
    while (i < to) {
      const char c = s_[i];
      std::size_t close = 0;
      if (c == '\\') {
        if (escaped_code_at(i + 1)) out_.quoted_code = true;
        i += 2;
      } else if (c == '"' && to_quote) {
        end = i;
        return true;
      } else if (c == '`') {
        if (!backquoted(i, record, level + 1, close) || close >= to) return false;
        i = close + 1;
      } else if (c == '$' && at(i + 1) == '(') {
        if (!dollar_paren(i, record, level + 1, close) || close >= to) return false;
        i = close + 1;
      } else {
        ++i;
      }
    }
    end = to;
    return !to_quote;
  }

  // A backquoted command from the backquote at `pos` to the next one that
  // is not escaped; inside, a backslash before ` \ or $ stands for that
  // character.
  bool backquoted(std::size_t pos, bool record, unsigned level, std::size_t& end) {
    if (level > kMaxNesting) return false;
    const std::size_t n = s_.size();
    std::string body;
    std::size_t i = pos + 1;
    while (i < n && s_[i] != '`') {
      if (s_[i] == '\\' && i + 1 < n && (s_[i + 1] == '`' || s_[i + 1] == '\\' || s_[i + 1] == '$')) {
        if (record) body.push_back(s_[i + 1]);
        i += 2;
        continue;
      }
      if (record) body.push_back(s_[i]);
      ++i;
    }
    if (i >= n) return false;
    end = i;
    if (record) record_command(std::move(body));
    return true;
  }

  // "$(" at `pos`: a command substitution, or an arithmetic expansion when
  // the text is "$((" and its first "(" closes at the very end.
  bool dollar_paren(std::size_t pos, bool record, unsigned level, std::size_t& end) {
    std::size_t close = 0;
    if (!code(pos + 2, true, false, level, close)) return false;
    end = close;
    if (!record) return true;
    std::string_view body = s_.substr(pos + 2, close - pos - 2);
    std::size_t inner_close = 0;
    if (body.size() >= 2 && body.front() == '(' && body.back() == ')' &&
        code(pos + 3, true, false, level + 1, inner_close) && inner_close == close - 1) {
      // Arithmetic: its text is expanded as in double quotes, so what it
      // holds in $( ) or backquotes runs, even inside single quotes.
      std::size_t ignored = 0;
      return expanding(pos + 3, close - 1, false, true, level + 1, ignored);
    }
    const std::string_view trimmed = trim_white_space(body);
    if (trimmed.starts_with('<') && !trimmed.starts_with("<<") && !trimmed.starts_with("<(")) {
      // $(< file) reads the file.
      record_command("cat " + std::string(trimmed.substr(1)));
    } else {
      record_command(std::string(body));
    }
    return true;
  }

  // The delimiter word of a here-document, from just after "<<"; `next`
  // is set past it.
  bool here_doc_word(std::size_t pos, HereDoc& doc, std::size_t& next) const {
    const std::size_t n = s_.size();
    std::size_t i = pos;
    if (at(i) == '-') {
      doc.strip_tabs = true;
      ++i;
    }
    while (i < n && (s_[i] == ' ' || s_[i] == '\t')) ++i;
    while (i < n && !is_shell_blank(s_[i]) && !is_shell_meta(s_[i])) {
      const char c = s_[i];
      if (c == '\'' || c == '"') {
        const std::size_t close = s_.find(c, i + 1);
        if (close == std::string_view::npos) return false;
        doc.delimiter.append(s_.substr(i + 1, close - i - 1));
        doc.quoted = true;
        i = close + 1;
      } else if (c == '\\') {
        doc.quoted = true;
        if (i + 1 < n) doc.delimiter.push_back(s_[i + 1]);
        i += 2;
      } else {
        doc.delimiter.push_back(c);
        ++i;
      }
    }
    next = std::min(i, n);
    return !doc.delimiter.empty() || doc.quoted;
  }

  // The bodies of the here-documents opened on the line that just ended,
  // one after the other from `i`, each up to its delimiter line (or the
  // end of the text). A body whose delimiter was not quoted is expanded.
  bool here_doc_bodies(std::size_t& i, const std::vector<HereDoc>& docs, bool record, unsigned level) {
    const std::size_t n = s_.size();
    for (const HereDoc& doc : docs) {
      const std::size_t body_start = i;
      std::size_t body_end = n;
      std::size_t after = n;
      while (i < n) {
        const std::size_t nl = s_.find('\n', i);
        const std::size_t line_end = nl == std::string_view::npos ? n : nl;
        std::string_view line = s_.substr(i, line_end - i);
        if (doc.strip_tabs) {
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        }
        if (line == doc.delimiter) {
          body_end = i;
          after = nl == std::string_view::npos ? n : nl + 1;
          break;
        }
        i = nl == std::string_view::npos ? n : nl + 1;
      }
      if (doc.quoted) {
        note_quoted(s_.substr(body_start, body_end - body_start));
      } else {
        std::size_t ignored = 0;
        if (!expanding(body_start, body_end, false, record, level + 1, ignored)) return false;
      }
      i = after;
    }
    return true;
  }
};

}  // namespace

SubstitutionScan find_substitutions(std::string_view command) {
  // Without one of the bytes that open something the line is plain code
  // to its end.
  if (std::none_of(command.begin(), command.end(), is_special)) return {};
  return SubstitutionScanner(command).run();
}

}  // namespace korva
