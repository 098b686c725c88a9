// korva asks [--json] and korva answer ID yes|no [--always] [--json]: the
// person answers from the terminal. Both find the service and the owner
// token in the data folder, as the desktop application does, and answer on
// the "cli" channel.

#include <array>
#include <chrono>
#include <cstdio>

#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/service_client.hpp"
#include "tools/korva/service_state.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

constexpr auto kCallBudget = std::chrono::seconds(10);

std::int64_t int_member(const Json& object, std::string_view name) {
  const Json* v = object.find(name);
  if (v == nullptr) return 0;
  if (v->type() == Json::Type::Int) return v->as_int();
  if (v->type() == Json::Type::Uint) return static_cast<std::int64_t>(v->as_uint());
  return 0;
}

std::string duration_text(std::int64_t secs) {
  if (secs >= 3600) return std::to_string(secs / 3600) + " h " + std::to_string(secs % 3600 / 60) + " min";
  if (secs >= 60) return std::to_string(secs / 60) + " min " + std::to_string(secs % 60) + " s";
  return std::to_string(secs) + " s";
}

// When the ask stops waiting and what happens then, from the service's own
// answer-by time: an ask nobody answers is a no, never a yes.
std::string wait_line(const Json& ask, std::int64_t now) {
  const Json* by = ask.find("answer_by");
  const bool timed = by != nullptr && (by->type() == Json::Type::Int || by->type() == Json::Type::Uint);
  if (!timed) return "until you answer; nothing runs before you do.";
  const std::int64_t due = int_member(ask, "answer_by");
  const std::int64_t left = due - now;
  if (left <= 0) return "its time is up: Korva says no for you and the action does not run.";
  const std::int64_t local = due + utc_offset_secs(due);
  const std::int64_t minute_of_day = ((local % 86400) + 86400) % 86400 / 60;
  char at[8];
  std::snprintf(at, sizeof at, "%02d:%02d", static_cast<int>(minute_of_day / 60), static_cast<int>(minute_of_day % 60));
  return "until " + std::string(at) + " (" + duration_text(left) +
         " left). Not answered by then, Korva says no for you and the action does not run.";
}

// A folder says where a command or a file change happens; a payment or a
// message goes to someone, wherever the Agent happened to be. Its line is
// shown only where it applies, and then even when the Agent did not say.
bool folder_applies(const Json& ask, std::string_view cwd) {
  static constexpr std::string_view kElsewhere[] = {"pay", "spend", "trade", "withdraw", "send", "share"};
  const std::string_view action = json_str_ref(ask, "action");
  for (std::string_view kind : kElsewhere) {
    if (kind == action) return false;
  }
  const Json* shown = ask.find("shown");
  const std::string_view tool = shown != nullptr && shown->is_object() ? json_str_ref(*shown, "tool") : "";
  return !cwd.empty() || !tool.starts_with("mcp__");
}

// What the agent wants, in the words the application's Asks screen uses for
// each kind of action; an action without words is named as the service gives
// it.
std::string action_words(const Json& ask) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"read", "read something"},
      {"write", "change a file"},
      {"send", "send something out"},
      {"share", "share something"},
      {"delete", "delete something"},
      {"pay", "pay"},
      {"spend", "spend money"},
      {"push", "publish something"},
      {"secret", "touch a password or key"},
      {"trade", "trade"},
      {"withdraw", "withdraw money"},
  };
  const Json* scripts = ask.find("script");
  if (json_str_ref(ask, "reason") == "agent_written_script" && scripts != nullptr && scripts->is_array() &&
      !scripts->as_array().empty() && scripts->as_array()[0].is_object()) {
    const std::string_view label = json_str_ref(scripts->as_array()[0], "label");
    if (label == "script") return "run a script it wrote itself";
    if (label == "git hook") return "run a git hook it wrote";
    return "run commands it changed in " + std::string(label);
  }
  const std::string_view action = json_str_ref(ask, "action");
  for (const auto& [kind, words] : kWords) {
    if (kind == action) return std::string(words);
  }
  return "do something Korva names " + std::string(action);
}

// Why it is asked, as the Asks screen says it; empty for a reason it has no
// words for.
std::string_view reason_words(std::string_view reason, bool seen_elsewhere) {
  // Where every value's origin line says it was never seen, the reason does
  // not claim it came from another party.
  if (reason == "origin_lock" && !seen_elsewhere) {
    return "You did not give Korva the address or number, and it has not seen where it came from.";
  }
  static constexpr std::pair<std::string_view, std::string_view> kReasons[] = {
      {"rule_ask", "This kind of action is on your “ask me first” list."},
      {"no_rule", "No rule of yours covers it yet."},
      {"exceeded_ask", "It goes over a limit you set."},
      {"origin_lock", "The address or number came from something you did not write."},
      {"unreadable_command", "Korva cannot read what this command will do."},
      {"agent_written_script", "The Agent wrote this script itself."},
  };
  for (const auto& [code, words] : kReasons) {
    if (code == reason) return words;
  }
  return {};
}

// Whether any value of the ask was seen in something another party wrote or
// in private content; an ask without origin lines counts as seen, as the
// reason has always said.
bool seen_elsewhere(const Json& ask) {
  const Json* list = ask.find("provenance");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) {
    // The service's recommendation says when it found every value unseen.
    const Json* recommendation = ask.find("recommendation");
    return recommendation == nullptr || !recommendation->is_object() ||
           json_str_ref(*recommendation, "reason") != "value_unknown";
  }
  for (const Json& item : list->as_array()) {
    if (!item.is_object()) continue;
    const std::string_view kind = json_str_ref(item, "kind");
    if (kind == "untrusted" || kind == "sensitive") return true;
  }
  return false;
}

std::string shown_member(const Json& ask, std::string_view name) {
  const Json* shown = ask.find("shown");
  if (shown == nullptr || !shown->is_object()) return {};
  return std::string(json_str_ref(*shown, name));
}

// The lines of one ask: who asks and for what, then what exactly, where,
// why and how long it waits.
void print_ask(const Json& ask, std::int64_t now) {
  // Every text here may come from the agent: it is shown, never obeyed.
  // A payment or a message is named by what goes where (amount, payee,
  // recipient), which the service words from the call itself.
  const std::string_view summary = json_str_ref(ask, "summary");
  print_line(terminal_text(json_str_ref(ask, "id")) + "  " + terminal_text(json_str_ref(ask, "agent")) +
             " asks you: may it " + terminal_text(summary.empty() ? action_words(ask) : std::string(summary)) + "?");
  // The raw call stays out of the first lines when the headline already
  // says what goes where; it follows, for whoever wants it, at the end.
  const std::string what = shown_member(ask, "what");
  if (summary.empty() && !what.empty()) print_line("    What: " + terminal_text(what));
  const std::string where = shown_member(ask, "cwd");
  if (folder_applies(ask, where)) {
    print_line("    Where: " +
               (where.empty() ? std::string("The Agent did not say which folder.") : terminal_text(where)));
  }
  if (const std::string_view why = reason_words(json_str_ref(ask, "reason"), seen_elsewhere(ask)); !why.empty()) {
    print_line("    Why it asks: " + std::string(why));
  }
  print_line("    Waits: " + wait_line(ask, now));
  if (!summary.empty() && !what.empty()) print_line("    More: " + terminal_text(what));
}

// Why the service did not take an answer, in plain words; the code itself
// is shown only with --json.
std::string refusal_words(std::string_view error, const std::string& id) {
  if (error == "UnknownAsk") return "There is no ask " + id + ".";
  if (error == "AlreadyAnswered") return id + " was already answered.";
  if (error == "AlwaysNotOffered") return "Always is not offered for " + id + "; answer it once instead.";
  if (error == "NotAuthenticated") return "The service did not accept this tool's owner token.";
  if (error == "rules_not_verified") return "The service is not deciding now: it could not check its rules.";
  // Any other refusal is passed on as the service worded it: a reason such
  // as "already answered by a newer question" is not changed by trying again.
  if (!error.empty()) return "The service did not take the answer to " + id + ": " + terminal_text(error) + ".";
  return "The service did not take the answer to " + id + ". Try again.";
}

// How many asks wait for the person and how many only for a second key
// holder, counted as the app's badge and Today count them: an ask whose own
// key is in waits for someone else.
std::string waiting_line(const Json& asks) {
  std::size_t second = 0;
  std::size_t open = 0;
  for (const Json& ask : asks.as_array()) {
    if (!ask.is_object()) continue;
    ++open;
    const Json* key = ask.find("second_key");
    const Json* in = key != nullptr && key->is_object() ? key->find("first_key_in") : nullptr;
    if (in != nullptr && in->is_bool() && in->as_bool()) ++second;
  }
  std::string line = std::to_string(open - second) + " waiting for you";
  if (second > 0) line += "; " + std::to_string(second) + " waiting for a second key";
  return line + ".";
}

struct Service {
  std::uint16_t port = 0;
  std::string token;
};

std::expected<Service, std::string> find_service() {
  const std::filesystem::path data = data_dir();
  auto port = read_service_port(data);
  if (!port) return std::unexpected(port.error() + ". Start it with: " + start_command_for(data));
  auto token = read_owner_token(data);
  if (!token) return std::unexpected(token.error());
  return Service{*port, std::move(*token)};
}

}  // namespace

int asks_command(std::span<const std::string_view> args) {
  constexpr std::array<std::string_view, 1> kFlags = {"--json"};
  std::array<bool, 1> seen{};
  if (!read_flags(args, kFlags, seen)) {
    std::fputs("usage: korva asks [--json]\n", stderr);
    return 2;
  }
  auto service = find_service();
  if (!service) return print_failure(service.error());
  auto reply = service_call(service->port, "GET", "/v1/asks", service->token, std::nullopt,
                            std::chrono::steady_clock::now() + kCallBudget);
  if (!reply) return print_failure(reply.error());
  auto parsed = parse_json(reply->body);
  const Json* asks = parsed && parsed->is_object() ? parsed->find("asks") : nullptr;
  if (reply->status != 200 || asks == nullptr || !asks->is_array()) {
    const std::string_view error = parsed && parsed->is_object() ? json_str_ref(*parsed, "error") : "";
    return print_failure("the service did not list the asks (status " + std::to_string(reply->status) +
                         (error.empty() ? std::string() : ", " + std::string(error)) + ")");
  }
  if (seen[0]) {
    print_line(reply->body);
    return 0;
  }
  if (asks->as_array().empty()) {
    print_line("No open asks.");
    return 0;
  }
  print_line(waiting_line(*asks));
  const std::int64_t now = unix_now();
  for (const Json& ask : asks->as_array()) {
    if (ask.is_object()) print_ask(ask, now);
  }
  print_line("Answer with: korva answer ID yes|no [--always]");
  return 0;
}

int answer_command(std::span<const std::string_view> args) {
  constexpr std::string_view kUsage = "usage: korva answer ID yes|no [--always] [--json]\n";
  if (args.size() < 2 || args[0].empty() || (args[1] != "yes" && args[1] != "no")) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  constexpr std::array<std::string_view, 2> kFlags = {"--always", "--json"};
  std::array<bool, 2> seen{};
  if (!read_flags(args.subspan(2), kFlags, seen)) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  const std::string id(args[0]);
  const bool yes = args[1] == "yes";
  auto service = find_service();
  if (!service) return print_failure(service.error());
  const Json body(Json::Object{
      {"id", Json(id)},
      {"yes", Json(yes)},
      {"always", Json(seen[0])},
      {"channel", Json("cli")},
  });
  auto reply = service_call(service->port, "POST", "/v1/asks/answer", service->token, canonical_json(body),
                            std::chrono::steady_clock::now() + kCallBudget);
  if (!reply) return print_failure(reply.error());
  if (seen[1]) {
    print_line(reply->body);
    return reply->status == 200 ? 0 : 1;
  }
  auto parsed = parse_json(reply->body);
  const bool object = parsed && parsed->is_object();
  const Json* ok = object ? parsed->find("ok") : nullptr;
  const std::string shown_id = terminal_text(id);
  if (reply->status == 200 && ok != nullptr && ok->is_bool() && ok->as_bool()) {
    print_line("Answered " + std::string(yes ? "yes" : "no") + " to " + shown_id +
               (seen[0] ? ", always for this." : "."));
    return 0;
  }
  std::fflush(stdout);
  std::fputs((refusal_words(object ? json_str_ref(*parsed, "error") : "", shown_id) + "\n").c_str(), stderr);
  return 1;
}

}  // namespace korva
