#include <unicode/uchar.h>
#include <unicode/uscript.h>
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
#include "core/action/values.hpp"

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
// Object words that are never verbs (plurals and nouns of payment in the
// languages whose payment verbs are listed below): after a read word they
// name what is read wherever they stand.
constexpr std::string_view kNounWords[] = {
    "messages",  "emails",    "comments",  "orders",       "invoices",     "bills",       "billing",
    "transaction", "transactions", "payment", "payments",  "transfers",    "charges",     "refunds",
    "payouts",   "pago",      "pagos",     "pagamento",    "pagamentos",   "paiement",    "paiements",
    "zahlung",   "zahlungen", "betaling",  "betalingen",   "plata",        "platile"};
// Object words that are verbs as well (order, invoice, bill): after a read
// word they name what is read only in the same step of the name, before any
// word that joins a second step (get_quote_and_order orders).
constexpr std::string_view kObjectWords[] = {"message", "msg",   "email",   "mail", "comment", "dm",
                                             "sms",     "order", "invoice", "bill",  "payer",   "plati",
                                             "credit",  "debit", "deposit", "tip"};
// Verbs that are nouns when another word follows them in the same step
// (get_checkout_session), and verbs where they end it (view_then_checkout).
constexpr std::string_view kNounBeforeWords[] = {"checkout"};
// Words that join two steps in one name: what follows one of them is done
// after the read, whatever the read word before it.
constexpr std::string_view kJoinWords[] = {"and", "then", "plus", "also", "or",  "n",   "after",
                                           "before", "next", "to",  "und",  "et",  "y",   "si"};

struct ActionList {
  Names words;
  ActionKind action;
  bool recognised;
};

// Earlier lists win: a tool named transfer_and_send moves money first.
constexpr std::string_view kWithdrawWords[] = {"withdraw", "withdrawal", "withdrawals", "cashout"};
// Payment verbs and nouns in English and in the common forms of the other
// languages a person may name their tools in (pagar, bezahlen, plateste).
constexpr std::string_view kPayWords[] = {
    "pay",       "payment",    "payments",  "transfer",   "transfers",  "charge",     "refund",    "payout",
    "wire",      "remit",      "remittance", "settle",    "disburse",   "money",      "funds",     "cash",
    "capture",   "topup",      "tip",        "donate",    "payoff",     "pagar",      "pague",     "pago",
    "pagos",     "pagare",     "paga",       "pagamento", "pagamentos", "transferir", "transferencia",
    "bonifico",  "payez",      "paiement",  "paiements",  "virement",   "virer",     "zahlen",
    "bezahlen",  "zahlung",    "zahlungen",  "ueberweisen", "überweisen", "ueberweisung", "überweisung",
    "auszahlen", "betalen",    "betala",     "betaling",  "betalingen", "overmaken",  "plati",     "plata",
    "plateste",  "plătește",   "plătesc",    "plată",     "plăți",      "achita",     "achită",    "vireaza",
    "virează",   "zaplac",     "zapłać",     "przelew",   "platba",     "zaplatit",   "fizetes",   "fizetés",
    "credit",    "debit",      "deposit",    "payer",     "оплатить",   "оплата",     "заплатить", "платить",    "перевести",  "перевод",   "支付",
    "付款",      "转账",       "支払",       "送金"};
constexpr std::string_view kTradeWords[] = {"trade", "order",  "orders", "buy",     "sell", "swap",
                                            "mint",  "bridge", "stake",  "unstake", "bet",  "wager"};
constexpr std::string_view kSpendWords[] = {
    "purchase", "spend",  "checkout", "subscribe", "invoice", "bill",     "billing", "approve",  "sign",
    "transact", "transaction", "book", "reserve",  "renew",   "comprar",  "compra",  "comprare", "kaufen",
    "acheter",  "kopen",  "cumpara",  "cumpără",   "kupic",   "kupić",    "koupit"};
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
// it names rather than read it: besides these, every verb of the lists of
// sending, sharing and pushing.
constexpr std::string_view kActingWords[] = {
    "initiate", "initiated", "capture",  "confirm",  "complete", "process",  "submit",  "place",  "execute",
    "create",   "make",      "start",    "authorize", "authorise", "finalize", "finalise", "commit", "approve",
    "accept",   "fund",      "topup",    "issue",    "reissue",  "run",      "perform",  "trigger", "do",
    "redeem",   "claim",     "retry",    "resend",   "renew",
    "send",     "post",      "reply",    "forward",  "share",    "push",     "release", "publish", "transmit"};

constexpr ActionList kActionLists[] = {
    {kWithdrawWords, ActionKind::Withdraw, true}, {kPayWords, ActionKind::Pay, true},
    {kTradeWords, ActionKind::Trade, true},       {kSpendWords, ActionKind::Spend, true},
    {kSecretWords, ActionKind::Secret, true},     {kDeleteWords, ActionKind::Delete, true},
    {kPushWords, ActionKind::Push, true},         {kShareWords, ActionKind::Share, true},
    {kSendWords, ActionKind::Send, true},         {kExecutionWords, ActionKind::Write, false},
    {kReadWords, ActionKind::Read, true},
};

// Whether a word names an action of any list other than reading or running.
bool names_an_action(std::string_view word) {
  for (const ActionList& list : kActionLists) {
    if (list.action != ActionKind::Read && list.recognised && in_list(word, list.words)) return true;
  }
  return false;
}

// Marks the object words a read word turns into what is read. A name is
// parted into steps at its joining words; in each step the first read word
// that does not begin a verb written in two words (check_out) leads, and
// the object words after it in that step are what it reads. Words that
// are never verbs are read in the step after one that read objects as well.
std::vector<bool> read_objects(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  std::vector<bool> dropped(n, false);
  bool led = false;
  for (std::size_t start = 0; start < n;) {
    std::size_t end = start;
    while (end < n && !in_list(words[end], kJoinWords)) ++end;
    std::size_t lead = start;
    while (lead < end &&
           !(in_list(words[lead], kReadLead) && !(lead + 1 < n && names_an_action(words[lead] + words[lead + 1])))) {
      ++lead;
    }
    bool objects = false;
    for (std::size_t k = start; k < end; ++k) {
      const bool after_lead = lead < end && k > lead;
      if ((led || after_lead) && in_list(words[k], kNounWords)) dropped[k] = true;
      if (after_lead && (in_list(words[k], kObjectWords) || (in_list(words[k], kNounBeforeWords) && k + 1 < end))) {
        dropped[k] = true;
      }
      objects = objects || dropped[k];
    }
    // A later step continues the list of what is read only after a step
    // that read objects (list_bills_and_payments); after a bare read word
    // it is a step of its own (get_and_payment).
    led = objects;
    start = end + 1;
  }
  return dropped;
}

// Whether a name holds Latin letters beside letters of a script that has
// look-alikes of them (get_рау written with Cyrillic letters): such a name
// cannot be read for what it says.
bool mixes_lookalike_scripts(std::string_view name) {
  if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  bool latin = false;
  bool lookalike = false;
  const auto* s = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0 || !u_isalpha(c)) continue;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(c, &status);
    if (U_FAILURE(status)) return true;
    latin = latin || script == USCRIPT_LATIN;
    lookalike = lookalike || script == USCRIPT_CYRILLIC || script == USCRIPT_GREEK || script == USCRIPT_ARMENIAN ||
                script == USCRIPT_CHEROKEE || script == USCRIPT_COPTIC;
  }
  return latin && lookalike;
}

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
  // Full-width and other compatibility forms of letters are read as the
  // plain ones (ｐａｙ is pay).
  const std::string form = value_scan_form(tool);
  const std::vector<std::string> written = tool_name_words(form);
  // Two words written apart may make one verb (check_out, pay_out, cash
  // out): each pair is looked at as one word as well, and is never taken
  // for an object.
  std::vector<std::string> pairs;
  for (std::size_t i = 0; i + 1 < written.size(); ++i) pairs.push_back(written[i] + written[i + 1]);
  const auto any_of = [](const std::vector<std::string>& list, auto&& test) {
    return std::any_of(list.begin(), list.end(), test);
  };
  // The object words name what is read only when nothing else in the name
  // acts on them (get_payment_and_capture, fetch_transfer_initiate,
  // get_payment_send).
  const auto acting = [](const std::string& w) {
    if (in_list(w, kActingWords)) return true;
    if (in_list(w, kObjectWords) || in_list(w, kNounWords)) return false;
    return in_list(w, kSendWords) || in_list(w, kShareWords) || in_list(w, kPushWords);
  };
  std::vector<std::string> words;
  if (any_of(written, acting) || any_of(pairs, acting)) {
    words = written;
  } else {
    const std::vector<bool> dropped = read_objects(written);
    for (std::size_t i = 0; i < written.size(); ++i) {
      if (!dropped[i]) words.push_back(written[i]);
    }
  }
  words.insert(words.end(), pairs.begin(), pairs.end());
  for (const ActionList& list : kActionLists) {
    if (any_of(words, [&](const std::string& w) { return in_list(w, list.words); })) {
      // A name that may spell a payment verb in look-alike letters is never
      // a read.
      if (list.action == ActionKind::Read && mixes_lookalike_scripts(form)) return {};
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
