/*
 * Closes the books on a finished call in two stages whose order matters. The reservation kept
 * under the agent and tool use id is taken out of the engine and committed or released first, so
 * spend is settled even when the report carries no call or the tool reads nothing. Then the tool
 * name decides the origin, the response is turned into text of bounded length, and a log entry is
 * written ahead of the lineage record, because that record carries the entry's sequence number.
 */
#include "core/engine/after_call.hpp"

#include <optional>
#include <string_view>

#include "core/action/lineage.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ledger.hpp"
#include "core/policy/spend.hpp"

namespace korva {
namespace {

// Only the first million characters of what a call read are looked at.
constexpr std::size_t kMaxReadChars = 1'000'000;

void settle_spend(Engine& engine, const CallReport& report, std::int64_t now) {
  const std::string& agent = report.agent;
  const std::string& tool_use_id = report.tool_use_id;
  const std::string id_hash = sha256_hex(tool_use_id).substr(0, 12);
  std::optional<OpenReservation> reservation;
  if (!tool_use_id.empty() && !engine.open_reservations.empty()) {
    // The key joins agent and id with a bar, so "claude-code" and "t-ok" are looked up as
    // "claude-code|t-ok". The reservation is copied out before the erase, which invalidates the
    // iterator, and once erased it cannot be settled again by a second report.
    if (auto it = engine.open_reservations.find(agent + "|" + tool_use_id); it != engine.open_reservations.end()) {
      reservation = it->second;
      engine.open_reservations.erase(it);
    }
  }
  if (reservation && engine.spend) {
    if (report.failed) {
      (void)release_spend(*engine.spend, reservation->id);
      Json entry = Json::object();
      entry.set("event", "released");
      entry.set("agent", agent);
      entry.set("cents", reservation->amount);
      entry.set("tool_use_id_sha256", id_hash);
      append_engine_log(engine, "spend-release", entry, now);
    } else {
      (void)commit_spend(*engine.spend, reservation->id);
    }
  } else if (!reservation && report.failed) {
    Json entry = Json::object();
    entry.set("event", "refused");
    entry.set("agent", agent);
    entry.set("tool_use_id_sha256", id_hash);
    append_engine_log(engine, "spend-release", entry, now);
  }
}

// Where what the call read came from, or none for a tool that reads nothing
// from outside. An OpenClaw agent's tool is read under the name it would
// have in Claude Code, so what it fetched counts as untrusted like anyone
// else's.
std::optional<LineageOrigin> read_origin(const ToolCall& call) {
  const std::string& tool = call.tool_name;
  const auto classified = [&] { return map_tool_call(call, ScopeContext{}); };
  const auto file_origin = [](const ToolAction& action) -> LineageOrigin {
    if (action.action != ActionKind::Secret) return {LineageLabel::Untrusted, "file"};
    // Cuts at the last slash of either kind, so a scope of "/work/p/.env" becomes "file:.env". A
    // scope without a separator is used whole.
    const auto cut = action.scope.find_last_of("/\\");
    return {LineageLabel::Sensitive, "file:" + (cut == std::string::npos ? action.scope : action.scope.substr(cut + 1))};
  };
  if (tool == "Read" || tool == "Grep" || tool == "Glob") return file_origin(classified());
  if (tool == "NotebookEdit") {
    const ToolAction action = classified();
    // A notebook edit counts as reading only when its target is classified as secret.
    if (action.action == ActionKind::Secret) return file_origin(action);
    return std::nullopt;
  }
  if (tool == "WebFetch" || tool == "WebSearch") return LineageOrigin{LineageLabel::Untrusted, "web"};
  if (tool == "Bash" || tool == "PowerShell") return LineageOrigin{LineageLabel::Untrusted, "shell"};
  if (tool.starts_with("mcp__")) return LineageOrigin{LineageLabel::Untrusted, classified().service};
  return std::nullopt;
}

}  // namespace

std::expected<void, std::string> engine_after_call(Engine& engine, const CallReport& report, std::int64_t now,
                                                   const LineageSink& sink) {
  settle_spend(engine, report, now);

  // Remember what the agent has just read: from now on it is content the
  // agent did not write.
  if (!report.call) return {};
  const std::optional<LineageOrigin> origin = read_origin(*report.call);
  if (!origin) return {};

  static const Json kNoResponse(nullptr);
  const Json& response = report.response ? *report.response : kNoResponse;
  // Declared outside the branch because content is only a view into it and has to stay valid until
  // record_lineage has run.
  std::string compacted;
  std::string_view content;
  if (response.is_string()) {
    content = response.as_string();
  } else {
    compacted = json_compact(response);
    content = compacted;
  }
  std::size_t chars = 0;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Skips UTF-8 continuation bytes, so characters are counted, not bytes: "é" is two bytes but
    // one character. The cut lands on the first byte of the character past the limit, which keeps
    // multibyte characters whole.
    if ((static_cast<unsigned char>(content[i]) & 0xC0) == 0x80) continue;
    if (chars == kMaxReadChars) {
      content = content.substr(0, i);
      break;
    }
    ++chars;
  }
  Json entry = Json::object();
  entry.set("source", report.call->tool_name);
  entry.set("chars", static_cast<std::int64_t>(chars));
  auto appended = append_log_entry(engine.log, "read-observed", entry, now);
  if (!appended) return std::unexpected(appended.error().text());
  auto stored = record_lineage(engine.lineage, sink, content, *origin, report.agent, report.session_id, now,
                               appended->seq);
  if (!stored) return std::unexpected(stored.error().text());
  return {};
}

}  // namespace korva
