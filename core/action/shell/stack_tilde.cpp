#include "core/action/shell/stack_tilde.hpp"

namespace korva {
namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (c >= '0' && c <= '9');
}

}  // namespace

std::size_t stack_tilde_length(std::string_view w) {
  if (w.size() < 2 || w[0] != '~') return 0;
  std::size_t i = 1;
  const bool sign = w[i] == '+' || w[i] == '-';
  if (sign) ++i;
  const std::size_t digits_from = i;
  while (i < w.size() && i < 8 && w[i] >= '0' && w[i] <= '9') ++i;
  if (!sign && i == digits_from) return 0;
  if (i < w.size() && w[i] != '/') return 0;
  return i;
}

// bash reads ~+ as $PWD, ~- as $OLDPWD and ~N as the Nth folder of the
// stack: the word is spelled with those, here at its start or after the
// '=' of an assignment, so that it is read as a folder the shell holds.
std::string with_stack_tilde_spelled(std::string_view w) {
  std::size_t at = 0;
  std::size_t length = stack_tilde_length(w);
  if (length == 0) {
    std::size_t n = 0;
    while (n < w.size() && name_char(w[n])) ++n;
    if (n == 0 || n >= w.size() || w[n] != '=') return std::string(w);
    at = n + 1;
    length = stack_tilde_length(w.substr(at));
    if (length == 0) return std::string(w);
  }
  const std::string_view tilde = w.substr(at, length);
  std::string out(w.substr(0, at));
  if (tilde == "~+") {
    out += "$PWD";
  } else if (tilde == "~-") {
    out += "$OLDPWD";
  } else {
    out += "${DIRSTACK[";
    out += tilde.substr(tilde[1] == '+' || tilde[1] == '-' ? 2 : 1);
    out += "]}";
  }
  out += w.substr(at + length);
  return out;
}

}  // namespace korva
