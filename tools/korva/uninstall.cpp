// korva uninstall [--json]: takes back everything protect-all did, newest
// installation first: each settings file returns exactly as it was while it
// still holds what Korva wrote, a file the person changed since keeps their
// changes and loses only Korva's hooks, and the agent registrations Korva
// made are removed once its files are back. A finished installation folder moves to
// backups-restored, so its copies are kept but the service no longer counts
// the agent as connected.

#include <array>
#include <cstdio>

#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "tools/korva/agent_registration.hpp"
#include "tools/korva/claude_hooks.hpp"
#include "tools/korva/commands.hpp"
#include "tools/korva/manifest.hpp"
#include "tools/korva/mcp_wrap.hpp"
#include "tools/korva/settings_restore.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

constexpr std::string_view kRestoredDir = "backups-restored";

std::string file_line(const std::string& path, const RestoreOutcome& outcome) {
  if (outcome.status == "restored") return "put back " + path + " exactly as it was";
  if (outcome.status == "removed") return "removed " + path + ", which Korva had created";
  if (outcome.status == "cleaned") {
    return path + " was changed since Korva wrote it: only Korva's hooks were taken out, your changes were kept";
  }
  if (outcome.status == "kept") return path + ": " + outcome.detail;
  return "could not put back " + path + ": " + outcome.detail;
}

std::string_view agent_status(Unregistered done) {
  switch (done) {
    case Unregistered::Removed: return "removed";
    case Unregistered::Restored: return "restored";
    case Unregistered::Kept: return "kept";
  }
  return "kept";
}

}  // namespace

int uninstall_command(std::span<const std::string_view> args) {
  constexpr std::array<std::string_view, 1> kFlags = {"--json"};
  std::array<bool, 1> seen{};
  if (!read_flags(args, kFlags, seen)) {
    std::fputs("usage: korva uninstall [--json] [--home DIR]\n", stderr);
    return 2;
  }
  const bool json = seen[0];
  const std::filesystem::path data = data_dir();
  std::vector<Installation> installs = read_installations(data);

  Json::Array files;
  Json::Array agents;
  bool any_failed = false;
  for (auto it = installs.rbegin(); it != installs.rend(); ++it) {
    bool all_done = true;
    const bool mcp = it->manifest.kind == "mcp";
    for (const ManifestFile& file : it->manifest.files) {
      // An MCP client's file holds Korva's guard around its servers rather
      // than hooks.
      static constexpr std::string_view kServerMembers[] = {"mcpServers", "servers"};
      const RestoreOutcome outcome =
          mcp ? restore_settings_file(file, it->folder, without_mcp_guard, kServerMembers)
              : restore_settings_file(file, it->folder, without_claude_hooks);
      if (outcome.status == "failed") all_done = false;
      Json::Object item{{"path", Json(file.path)}, {"status", Json(outcome.status)}};
      if (!outcome.detail.empty()) item.emplace_back("detail", Json(outcome.detail));
      files.push_back(Json(std::move(item)));
      if (!json) print_line(file_line(file.path, outcome));
    }
    // The registration and the manifest go together, and only once every
    // file is back: while a file still holds Korva's entries the agent keeps
    // its token, and the service keeps counting it, so the next run can
    // finish the work.
    const bool files_back = all_done;
    if (!files_back) {
      for (const ManifestAgent& agent : it->manifest.agents) {
        agents.push_back(Json(Json::Object{{"id", Json(agent.id)},
                                           {"status", Json("kept")},
                                           {"detail", Json("a settings file could not be put back")}}));
        if (!json) {
          print_line("kept the agent registration " + agent.id + ", since a settings file could not be put back");
        }
      }
    }
    for (const ManifestAgent& agent : it->manifest.agents) {
      if (!files_back) break;
      // An MCP client is registered by its name; its token file is named for
      // the agent id the service gives it.
      const std::string token_id = mcp ? "mcp:" + agent.id : agent.id;
      auto done = unregister_agent(data, agent.id, token_id, agent.token_sha256, agent.previous_token_sha256);
      Json::Object item{{"id", Json(agent.id)}};
      if (!done) {
        all_done = false;
        item.emplace_back("status", Json("failed"));
        item.emplace_back("detail", Json(done.error()));
        if (!json) print_line("could not remove the agent registration " + agent.id + ": " + done.error());
      } else {
        item.emplace_back("status", Json(agent_status(*done)));
        if (!json) {
          if (*done == Unregistered::Removed) print_line("removed the agent registration " + agent.id);
          if (*done == Unregistered::Restored) print_line("gave " + agent.id + " back its earlier registration");
          if (*done == Unregistered::Kept) print_line(agent.id + " is registered with another token now; it was kept");
        }
      }
      agents.push_back(Json(std::move(item)));
    }
    if (!all_done) {
      any_failed = true;
      if (!json) print_line("kept " + it->folder.string() + " for another try");
      continue;
    }
    const std::filesystem::path done_dir = data / kRestoredDir;
    std::error_code ec;
    if (auto made = create_private_dir(done_dir); !made) {
      ec = made.error();
    } else {
      std::filesystem::rename(it->folder, done_dir / it->folder.filename(), ec);
    }
    if (ec) {
      // Its work is done; a folder left in place only keeps the agent
      // listed as connected until the next uninstall moves it.
      any_failed = true;
      if (!json) print_line("could not move " + it->folder.string() + " aside: " + ec.message());
    }
  }
  if (json) {
    print_json(Json(Json::Object{{"agents", Json(std::move(agents))}, {"files", Json(std::move(files))}}));
  } else if (installs.empty()) {
    print_line("Nothing to undo: Korva has changed no settings file here.");
  }
  return any_failed ? 1 : 0;
}

}  // namespace korva
