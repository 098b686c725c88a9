// korva hook pre|post|prompt [--home DIR]: the bridge that Claude Code runs
// for its PreToolUse, PostToolUse and UserPromptSubmit hooks. It reads the
// hook's JSON from standard input, posts it to the service with the agent's
// own token and answers in Claude Code's hook output form. Whatever goes
// wrong blocks the call (exit 2, one line on standard error), unless the
// installation's manifest says fail_open: a guard that waves everything
// through while it is down protects nothing.

#include "tools/korva/hook_bridge.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/service_client.hpp"

namespace korva {
namespace {

// The service reads no body larger than this.
constexpr std::size_t kMaxHookInput = 8u << 20;

std::string_view route_of(HookWhich which) {
  switch (which) {
    case HookWhich::Pre: return "/v1/hook/pre";
    case HookWhich::Post: return "/v1/hook/post";
    case HookWhich::Prompt: return "/v1/hook/prompt";
  }
  return "/v1/hook/pre";
}

std::string one_line(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::string pre_output(std::string_view decision, std::string_view reason) {
  Json::Object inner{{"hookEventName", Json("PreToolUse")}, {"permissionDecision", Json(decision)}};
  if (!reason.empty()) inner.emplace_back("permissionDecisionReason", Json(reason));
  return json_compact(Json(Json::Object{{"hookSpecificOutput", Json(std::move(inner))}}));
}

// Standard input whole, within the deadline and the size limit.
std::optional<std::string> read_input(std::chrono::steady_clock::time_point deadline) {
  std::string input;
  char buffer[65536];
  while (true) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return input;
    if (input.size() + static_cast<std::size_t>(n) > kMaxHookInput) return std::nullopt;
    input.append(buffer, static_cast<std::size_t>(n));
  }
}

// The answer goes out in one write of its own rather than through stdio,
// which would first look at what standard output is to pick its buffering.
void write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

int give(const BridgeAnswer& answer, const std::filesystem::path& data) {
  if (answer.block) {
    // An installation that chose to let actions through when Korva cannot
    // decide says so in its manifest; Korva's own installations never do.
    if (!data.empty() && installation_fails_open(data, "claude-code")) return 0;
    const std::string line = answer.reason + "\n";
    std::fputs(line.c_str(), stderr);
    return 2;
  }
  if (!answer.out.empty()) write_whole(STDOUT_FILENO, answer.out + "\n");
  return 0;
}

}  // namespace

std::optional<HookWhich> hook_which(std::string_view word) {
  if (word == "pre") return HookWhich::Pre;
  if (word == "post") return HookWhich::Post;
  if (word == "prompt") return HookWhich::Prompt;
  return std::nullopt;
}

BridgeAnswer bridge_block(HookWhich which, std::string_view why) {
  std::string reason;
  switch (which) {
    case HookWhich::Pre: reason = "Korva blocked this action: " + one_line(why) + ". The action did NOT run."; break;
    case HookWhich::Post: reason = "Korva could not record what this action did: " + one_line(why) + "."; break;
    case HookWhich::Prompt:
      reason = "Korva blocked this prompt: " + one_line(why) + ". Nothing was sent to the agent.";
      break;
  }
  return BridgeAnswer{true, {}, std::move(reason)};
}

BridgeAnswer bridge_answer(HookWhich which, int status, std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed || !parsed->is_object()) {
    return bridge_block(which, "the service answered with status " + std::to_string(status) + " and no JSON object");
  }
  if (which != HookWhich::Pre) {
    const Json* ok = parsed->find("ok");
    if (status == 200 && ok != nullptr && ok->is_bool() && ok->as_bool()) return BridgeAnswer{};
    const std::string_view error = json_str_ref(*parsed, "error");
    return bridge_block(which, "the service refused it (status " + std::to_string(status) +
                                   (error.empty() ? std::string() : ", " + std::string(error)) + ")");
  }

  const Json* outcome = parsed->find("outcome");
  const Json* message = parsed->find("message_en");
  if (status != 200 || outcome == nullptr || !outcome->is_string() || message == nullptr || !message->is_string()) {
    const std::string_view error = json_str_ref(*parsed, "error");
    return bridge_block(which, "the service did not decide (status " + std::to_string(status) +
                                   (error.empty() ? std::string() : ", " + std::string(error)) + ")");
  }
  const std::string& kind = outcome->as_string();
  const std::string& text = message->as_string();
  if (kind == "allow") return BridgeAnswer{false, pre_output("allow", text), {}};
  if (kind == "deny" || kind == "ask" || kind == "pending") {
    // An ask never holds the call open: the agent is stopped now and the
    // service's words tell it the person has been asked and to try the same
    // action again once after their yes.
    const std::string reason = text.empty() ? "Korva stopped this action. The action did NOT run." : text;
    return BridgeAnswer{false, pre_output("deny", reason), {}};
  }
  return bridge_block(which, "the service gave an outcome the bridge does not know");
}

int hook_command(std::span<const std::string_view> args) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBridgeBudgetMillis);
  const std::optional<HookWhich> which = args.empty() ? std::nullopt : hook_which(args[0]);
  std::optional<std::filesystem::path> home;
  bool usage_ok = which.has_value();
  for (std::size_t i = 1; usage_ok && i < args.size(); ++i) {
    if (args[i] == "--home" && i + 1 < args.size() && !home) {
      home = std::filesystem::path(std::string(args[++i]));
    } else {
      usage_ok = false;
    }
  }
  if (!usage_ok) {
    std::fputs("usage: korva hook pre|post|prompt [--home DIR]\n", stderr);
    return 2;
  }
  // The data folder is the one written into the hook at protect time; a
  // relative one would depend on the agent's current folder.
  const std::filesystem::path data = home ? *home : data_dir();
  if (!data.is_absolute()) return give(bridge_block(*which, "its data folder is not an absolute path"), {});

  const auto input = read_input(deadline);
  if (!input) return give(bridge_block(*which, "the hook's input could not be read"), data);
  auto parsed = parse_json(*input);
  if (!parsed || !parsed->is_object()) {
    return give(bridge_block(*which, "the hook's input is not a JSON object"), data);
  }
  const auto token = read_hook_token(data, "claude-code");
  if (!token) return give(bridge_block(*which, "Claude Code has no agent token here (run korva protect-all)"), data);
  // A service that is not there is named as such, with the way to start
  // it, whether daemon.json is gone or names a service that has ended.
  constexpr std::string_view kNotRunning = "the Korva service is not running (start it with: korva start)";
  const auto port = read_service_port(data);
  if (!port) return give(bridge_block(*which, kNotRunning), data);
  const auto reply = service_call(*port, "POST", route_of(*which), *token, *input, deadline);
  if (!reply && reply.error() == kServiceUnreachable) return give(bridge_block(*which, kNotRunning), data);
  if (!reply) return give(bridge_block(*which, reply.error()), data);
  return give(bridge_answer(*which, reply->status, reply->body), data);
}

}  // namespace korva
