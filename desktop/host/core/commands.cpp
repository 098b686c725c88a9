/*
 * Turns a JSON message from the page into a command call and its answer. answer_message checks the
 * message's shape, invoke_dispatch finds the command in kCommands and decodes its arguments, and
 * run_body calls the function behind it; failures come back as text on the error side. quit_app
 * and resume_after_quit_pause share a marker file in the data folder: a paused quit leaves it, and
 * the resume request clears it once the service has accepted.
 */
#include "desktop/host/core/commands.hpp"

#include <sys/stat.h>

#include "core/foundation/json_read.hpp"
#include "desktop/host/core/app_files.hpp"
#include "desktop/host/core/launch.hpp"

namespace korva {
namespace {

constexpr std::array<CommandArg, 1> kPausedArg{{{"paused", ArgKind::boolean}}};
constexpr std::array<CommandArg, 2> kNoticeArgs{{{"title", ArgKind::text}, {"body", ArgKind::text}}};
constexpr std::array<CommandArg, 3> kCallArgs{
    {{"method", ArgKind::text}, {"path", ArgKind::text}, {"body", ArgKind::text}}};
constexpr std::array<CommandArg, 1> kWhichArg{{{"which", ArgKind::text}}};
constexpr std::array<CommandArg, 1> kOnArg{{{"on", ArgKind::boolean}}};

// The order of a row's arguments fixes the indexes that run_body reads, so the two must change
// together. A row added without its own branch there would fall through to the last command's
// answer.
constexpr std::array<CommandSpec, 11> kCommands{{
    {"quit_app", kPausedArg},
    {"show_notice", kNoticeArgs},
    {"daemon_call", kCallArgs},
    {"daemon_health", {}},
    {"start_engine", {}},
    {"korva_cli", kWhichArg},
    {"autostart_get", {}},
    {"autostart_set", kOnArg},
    {"signin_notice_get", {}},
    {"signin_notice_set", kOnArg},
    {"signin_notice_due", {}},
}};

// One decoded argument: the boolean or the text, by the table's kind.
struct ArgValue {
  // The member that does not fit the argument's kind keeps its default.
  bool flag = false;
  std::string text;
};

CommandAnswer from_void(const std::expected<void, std::string>& outcome) {
  // Success carries no value, so the page gets JSON null.
  if (!outcome) return std::unexpected(outcome.error());
  return Json(nullptr);
}

CommandAnswer from_service(const ServiceResult& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return service_reply_json(*outcome);
}

// Indexes the values without checking; invoke_dispatch has by then decoded one value for each
// declared argument, in table order.
CommandAnswer run_body(std::string_view name, const std::vector<ArgValue>& a, const CommandHost& host) {
  if (name == "quit_app") {
    quit_app(a[0].flag, app_data_dir(), host.quit_now);
    return Json(nullptr);
  }
  if (name == "show_notice") {
    // The page shows the notification itself through the web view's own
    // notification interface; the arguments were decoded only to hold the
    // call to its declared shape.
    return Json(false);
  }
  if (name == "daemon_call") return from_service(daemon_call(a[0].text, a[1].text, a[2].text, host.limits));
  if (name == "daemon_health") return Json(daemon_health(host.limits));
  if (name == "start_engine") return from_void(start_engine());
  if (name == "korva_cli") {
    auto out = korva_cli(a[0].text);
    if (!out) return std::unexpected(out.error());
    return Json(std::move(*out));
  }
  if (name == "autostart_get") return Json(autostart_get());
  if (name == "autostart_set") return from_void(autostart_set(a[0].flag));
  if (name == "signin_notice_get") return Json(signin_notice_get());
  if (name == "signin_notice_set") return from_void(signin_notice_set(a[0].flag));
  // signin_notice_due
  return Json(signin_notice_due(launched_hidden(host.process_args)));
}

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

std::string command_not_found_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string invalid_args_text(std::string_view arg, std::string_view command) {
  return "invalid args `" + std::string(arg) + "` for command `" + std::string(command) + "`";
}

Json service_reply_json(const ServiceReply& reply) {
  Json out = Json::object();
  out.set("status", Json(static_cast<std::uint64_t>(reply.status)));
  out.set("body", Json(reply.body));
  return out;
}

std::string answer_json(const Json& value) { return json_compact(value); }

// The result has two layers: an empty optional means that no such command exists, while an error
// inside it means that a known command was refused or failed.
std::optional<CommandAnswer> invoke_dispatch(std::string_view name, const Json& args, const CommandHost& host) {
  const CommandSpec* spec = nullptr;
  for (const CommandSpec& c : kCommands) {
    if (c.name == name) {
      spec = &c;
      break;
    }
  }
  if (spec == nullptr) return std::nullopt;

  std::vector<ArgValue> values;
  values.reserve(spec->args.size());
  // The first missing or mistyped argument ends the call before the command has any effect.
  // Members that the table does not declare are ignored.
  for (const CommandArg& arg : spec->args) {
    // A repeated member is read as the first one, as every record reader of
    // the project does; the page never sends one.
    const Json* member = args.find(arg.name);
    ArgValue v;
    // Nothing is converted: {"on": 1} for autostart_set gives "invalid args `on` for command
    // `autostart_set`".
    if (member != nullptr && arg.kind == ArgKind::boolean && member->is_bool()) {
      v.flag = member->as_bool();
    } else if (member != nullptr && arg.kind == ArgKind::text && member->is_string()) {
      v.text = member->as_string();
    } else {
      return CommandAnswer(std::unexpected(invalid_args_text(arg.name, spec->name)));
    }
    values.push_back(std::move(v));
  }
  return run_body(spec->name, values, host);
}

CommandAnswer answer_message(std::string_view message_json, const CommandHost& host) {
  auto message = parse_json(message_json);
  if (!message || !message->is_object()) return std::unexpected(std::string(kInvalidCommandMessageText));
  const Json* cmd = message->find("cmd");
  const Json* args = message->find("args");
  // args must be an object even for a command that takes none, so {"cmd": "daemon_health"} alone
  // is refused.
  if (cmd == nullptr || !cmd->is_string() || args == nullptr || !args->is_object()) {
    return std::unexpected(std::string(kInvalidCommandMessageText));
  }
  auto answer = invoke_dispatch(cmd->as_string(), *args, host);
  if (!answer) return std::unexpected(command_not_found_text(cmd->as_string()));
  return std::move(*answer);
}

void quit_app(bool paused, const std::filesystem::path& data_dir, const std::function<void()>& quit_now) {
  // The marker is written before quit_now is called, so it is in place when the quit begins. A
  // failure to write it is ignored and does not hold up the quit.
  if (paused) (void)mark_quit_paused(data_dir);
  if (quit_now) quit_now();
}

void resume_after_quit_pause(const std::filesystem::path& data_dir, const ServiceRequestFn& request) {
  struct stat st {};
  // Any failure of stat counts as no marker, and no request is sent.
  if (::stat((data_dir / kQuitPausedFile).c_str(), &st) != 0) return;
  const ServiceResult reply = request("POST", "/v1/korva/resume", "{}");
  // The marker stays unless the service answers 200, so a later call can try the resume again.
  if (!reply || reply->status != 200) return;
  (void)clear_quit_paused(data_dir);
}

}  // namespace korva
