#pragma once
// What one agent tool call is, before anything is decided: the service it
// touches, the kind of action, its scope text, the values found in it and,
// for tools that move money, the amount, payee and currency.
//
// Four families of tools are known (file, shell, web and the agent's own
// housekeeping tools); names beginning with "mcp__" are tools of other MCP
// servers and are sorted by the words of their names. Everything else is an
// unknown tool. The mapping never fails and never drops a call: what cannot
// be read comes out as an unknown or unreadable write, never as harmless.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/action/path_class.hpp"
#include "core/action/shell/words.hpp"
#include "core/action/values.hpp"
#include "core/foundation/json.hpp"
#include "core/model/action_kind.hpp"
#include "core/model/origin.hpp"

namespace korva {

struct ToolAction {
  std::optional<std::int64_t> amount;  // minor units (hundredths)
  std::string service;
  std::string scope;
  std::vector<FoundValue> values;
  std::optional<std::string> destination;
  std::optional<std::string> payee;
  std::optional<std::string> currency;
  Effect effect = Effect::None;
  ActionKind action = ActionKind::Write;
  // The text was longer than is searched for values: what it holds past
  // kMaxMinedBytes is not known.
  bool values_cut = false;

  friend bool operator==(const ToolAction&, const ToolAction&) = default;
};

// How much of a tool call's text is searched for values. A call may carry
// megabytes, and every agent's decision waits while one is read.
inline constexpr std::size_t kMaxMinedBytes = 128 * 1024;

// Classifies one tool call. Missing or mistyped input members read as empty
// text. The context's paths are path keys. `writes`, when given, is the
// caller's reading of a shell call's command; it is used only when it was
// read from exactly the command the input holds, and is read afresh
// otherwise.
ToolAction claude_code_request(std::string_view tool_name, const Json& input, const ScopeContext& context,
                               const CommandWrites* writes = nullptr);

// The value of the first listed member that holds a non-empty string.
std::optional<std::string> first_nonempty_str_field(const Json& object, std::span<const std::string_view> names);

// The action an MCP tool's name alone gives (its input's paths may still
// make the call stricter); `tool_name` begins "mcp__".
ActionKind mcp_named_action(std::string_view tool_name);

// Whether the value scans read the payee of a call that moves money: true
// only for an MCP tool whose input has at least one payee member (the
// members whose names make up the payee; a BIC or SWIFT code, which names
// only the bank, aside) and in every one of them find a value (an IBAN, an
// address, a crypto address, a phone number ...). A payee the scans cannot
// read, such as an account given as a bank code and an account number, or
// any shell command, gives false: a permission bound to a payee's values
// cannot know whether it covers such a call.
bool payee_values_found(std::string_view tool_name, const Json& input);

// The texts of an MCP call's payee and recipient members (an account, an
// address, a phone number) as the agent wrote them, trimmed, in the order
// they appear, each once; a member that names only the bank is left out.
// These are the words that tell the person where money or a message goes.
std::vector<std::string> destination_texts(const Json& input);

// The values mined from the text, without the money amounts.
std::vector<FoundValue> values_without_amounts(std::string_view text);

// The same for at most the first kMaxMinedBytes of the text; `cut` is set
// when the text is longer.
std::vector<FoundValue> mined_values(std::string_view text, bool& cut);

// The words of an MCP tool's own name part, lower-cased: a character that is
// not a letter or digit ends a word; inside a run a word also starts at a
// lower-to-upper step, before the last capital of a capital run that goes on
// in lower case, and where an ASCII digit meets a non-digit.
// sendSlackMessage2 gives send, slack, message, 2; XMLParser gives xml, parser.
std::vector<std::string> tool_name_words(std::string_view tool);

}  // namespace korva
