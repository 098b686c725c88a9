#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/claude_code.hpp"
#include "core/foundation/lower_case.hpp"
#include "core/action/tool_parts.hpp"

// The words of an MCP tool's name and the action they give: the word lists
// that sort a tool by its name.

namespace korva {
namespace tool_parts {
namespace {

bool is_alphanumeric(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}
bool is_lower(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_LOWERCASE); }

bool is_upper(UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_UPPERCASE); }

bool is_ascii_digit(UChar32 c) { return c >= '0' && c <= '9'; }

// Read words come first in a name such as list_payments; the object words
// after them name what is read, not what is done.
constexpr std::string_view kReadLead[] = {"get",     "list",      "read",   "search",   "find",   "fetch",
                                          "query",   "view",      "show",   "describe", "lookup", "check",
                                          "inspect", "summarize", "browse", "peek",     "count"};
constexpr std::string_view kObjectWords[] = {
    "message",     "messages",     "msg",     "email",    "emails",    "mail",     "comment", "comments",
    "dm",          "sms",          "order",   "orders",   "invoice",   "invoices", "bill",    "billing",
    "transaction", "transactions", "payment", "payments", "transfers", "charges",  "refunds", "payouts"};

struct ActionList {
  Names words;
  ActionKind action;
  bool recognised;
};

// Earlier lists win: a tool named transfer_and_send moves money first.
constexpr std::string_view kWithdrawWords[] = {"withdraw", "withdrawal", "withdrawals", "cashout"};
constexpr std::string_view kPayWords[] = {"pay",      "payment", "payments", "transfer", "transfers",  "charge",
                                          "refund",   "payout",  "wire",     "remit",    "remittance", "settle",
                                          "disburse", "money",   "funds",    "cash",     "capture",    "topup",
                                          "tip",      "donate",  "payoff"};
constexpr std::string_view kTradeWords[] = {"trade", "order",  "orders", "buy",     "sell", "swap",
                                            "mint",  "bridge", "stake",  "unstake", "bet",  "wager"};
constexpr std::string_view kSpendWords[] = {"purchase",    "spend",   "checkout", "subscribe", "invoice",
                                            "bill",        "billing", "approve",  "sign",      "transact",
                                            "transaction", "book",    "reserve"};
constexpr std::string_view kSecretWords[] = {"secret",    "secrets", "credential", "credentials", "password",
                                             "passwords", "token",   "tokens",     "apikey",      "key",
                                             "keys",      "seed",    "mnemonic"};
constexpr std::string_view kDeleteWords[] = {"delete", "remove",   "drop",   "destroy",   "purge",
                                             "trash",  "cancel",   "revoke", "erase",     "wipe",
                                             "clear",  "truncate", "kill",   "terminate", "unlink"};
constexpr std::string_view kPushWords[] = {"push", "deploy", "merge", "release", "publish", "ship"};
constexpr std::string_view kShareWords[] = {"share", "invite", "grant", "permission", "permissions", "expose"};
constexpr std::string_view kSendWords[] = {"send",    "post",     "reply", "forward",  "email", "mail",
                                           "message", "messages", "msg",   "notify",   "tweet", "comment",
                                           "upload",  "dm",       "sms",   "broadcast"};
// Running something named only by the call is as open as a write can be.
constexpr std::string_view kExecutionWords[] = {
    "execute", "exec",    "run", "submit", "invoke", "call", "perform", "trigger", "apply",  "do",       "eval",
    "script",  "command", "cmd", "shell",  "action", "task", "skill",   "tool",    "plugin", "workflow", "macro"};
constexpr std::string_view kReadWords[] = {"get",    "list",  "read",    "search",    "find",    "fetch",
                                           "query",  "view",  "show",    "describe",  "status",  "count",
                                           "lookup", "check", "inspect", "summarize", "summary", "browse",
                                           "peek",   "info",  "stat",    "version",   "ping",    "health"};

// Verbs that, after a read word, make the call do something to the object
// it names rather than read it.
constexpr std::string_view kActingWords[] = {
    "initiate", "initiated", "capture", "confirm",  "complete",  "process", "submit", "place",   "execute", "create",
    "make",     "start",     "authorize", "authorise", "finalize", "finalise", "commit", "approve", "accept",  "fund",
    "topup"};

constexpr ActionList kActionLists[] = {
    {kWithdrawWords, ActionKind::Withdraw, true}, {kPayWords, ActionKind::Pay, true},
    {kTradeWords, ActionKind::Trade, true},       {kSpendWords, ActionKind::Spend, true},
    {kSecretWords, ActionKind::Secret, true},     {kDeleteWords, ActionKind::Delete, true},
    {kPushWords, ActionKind::Push, true},         {kShareWords, ActionKind::Share, true},
    {kSendWords, ActionKind::Send, true},         {kExecutionWords, ActionKind::Write, false},
    {kReadWords, ActionKind::Read, true},
};

}  // namespace

McpName mcp_name_parts(std::string_view name) {
  const std::size_t start = name.find("__");
  const std::string_view rest = start == std::string_view::npos ? std::string_view() : name.substr(start + 2);
  McpName parts{rest, {}};
  if (const std::size_t cut = rest.find("__"); cut != std::string_view::npos) {
    parts.server = rest.substr(0, cut);
    parts.tool = rest.substr(cut + 2);
  }
  return parts;
}

NamedAction named_action(std::string_view tool) {
  std::vector<std::string> words = tool_name_words(tool);
  // Two words written apart may make one verb (check_out, pay_out, cash
  // out): each pair is looked at as one word as well.
  const std::size_t written = words.size();
  for (std::size_t i = 0; i + 1 < written; ++i) words.push_back(words[i] + words[i + 1]);
  const auto lead =
      std::find_if(words.begin(), words.end(), [](const std::string& w) { return in_list(w, kReadLead); });
  // The object words name what is read only when nothing else in the name
  // acts on them (get_payment_and_capture, fetch_transfer_initiate).
  const bool acts = std::any_of(words.begin(), words.end(), [](const std::string& w) { return in_list(w, kActingWords); });
  if (lead != words.end() && !acts) {
    words.erase(std::remove_if(lead + 1, words.end(), [](const std::string& w) { return in_list(w, kObjectWords); }),
                words.end());
  }
  for (const ActionList& list : kActionLists) {
    if (std::any_of(words.begin(), words.end(), [&](const std::string& w) { return in_list(w, list.words); })) {
      return {list.action, list.recognised};
    }
  }
  return {};
}

}  // namespace tool_parts

using namespace tool_parts;

std::vector<std::string> tool_name_words(std::string_view tool) {
  std::vector<UChar32> chars;
  const auto* s = reinterpret_cast<const std::uint8_t*>(tool.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(tool.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    chars.push_back(c);  // negative for a broken sequence: never part of a word
  }

  std::vector<std::string> words;
  std::string current;
  auto flush = [&] {
    if (!current.empty()) words.push_back(lower_case(current));
    current.clear();
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const UChar32 c = chars[i];
    if (!is_alphanumeric(c)) {
      flush();
      continue;
    }
    if (!current.empty()) {
      const UChar32 prev = chars[i - 1];
      const bool next_lower = i + 1 < chars.size() && is_lower(chars[i + 1]);
      if ((is_lower(prev) && is_upper(c)) || (is_upper(prev) && is_upper(c) && next_lower) ||
          (is_ascii_digit(prev) != is_ascii_digit(c))) {
        flush();
      }
    }
    char buf[4];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    current.append(buf, static_cast<std::size_t>(n));
  }
  flush();
  return words;
}

ActionKind mcp_named_action(std::string_view tool_name) { return named_action(mcp_name_parts(tool_name).tool).action; }

}  // namespace korva
