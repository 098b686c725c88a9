#pragma once
// The command bridge between the page and the application: the table of the
// eleven commands the page may call, the decoding of their named arguments,
// and the JSON answer of each call. Nothing here touches a window; the
// platform layer hands in the message and carries the answer back.

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/json.hpp"
#include "desktop/host/core/service_client.hpp"

namespace korva {

// What a call resolves with (a JSON value) or rejects with (an error text).
using CommandAnswer = std::expected<Json, std::string>;

enum class ArgKind { boolean, text };

struct CommandArg {
  std::string_view name;
  ArgKind kind;
};

struct CommandSpec {
  std::string_view name;
  std::span<const CommandArg> args;  // in the order they are decoded
};

// The eleven commands, in the table's order.
std::span<const CommandSpec> command_table();

// What the commands need from the running application. The defaults are the
// real bodies; tests replace the ones that would end or start a process.
struct CommandHost {
  // Ends the application (quit_now); called by quit_app after the marker.
  std::function<void()> quit_now;
  // The process's own arguments, for the sign-in notice's "--hidden" rule.
  std::vector<std::string> process_args;
  ExchangeLimits limits;
};

inline constexpr std::string_view kInvalidCommandMessageText = "invalid command message";

// "command <name> not found"
std::string command_not_found_text(std::string_view name);
// "invalid args `<arg>` for command `<name>`"
std::string invalid_args_text(std::string_view arg, std::string_view command);

// The bridge: a name not in the table (compared byte for byte) is declined
// with none; otherwise the arguments are decoded by name in the table's
// order (other members ignored), and the body runs only when all decode.
std::optional<CommandAnswer> invoke_dispatch(std::string_view name, const Json& args, const CommandHost& host);

// One message as the page posts it, {"cmd": text, "args": object}, read
// through the strict reader. A declined command rejects with the not-found
// text; a message of any other shape with "invalid command message".
CommandAnswer answer_message(std::string_view message_json, const CommandHost& host);

// The JSON text a resolved call carries back to the page.
std::string answer_json(const Json& value);

// ServiceReply as the page sees it: {"status":…,"body":…}, in that order.
Json service_reply_json(const ServiceReply& reply);

// ---- Quit with a pause -------------------------------------------------

using ServiceRequestFn =
    std::function<ServiceResult(std::string_view method, std::string_view path, std::string_view body)>;

// quit_app: writes "1" to app-quit-paused when `paused` (a failure is
// ignored), then quit_now. With `paused` false an older marker stays.
void quit_app(bool paused, const std::filesystem::path& data_dir, const std::function<void()>& quit_now);

// At start: nothing when the marker cannot be statted; otherwise POST
// /v1/korva/resume with "{}", and the marker is deleted only on status 200.
void resume_after_quit_pause(const std::filesystem::path& data_dir, const ServiceRequestFn& request);

}  // namespace korva
