#include "korvad/routes/agents.hpp"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "core/action/agent_registry.hpp"
#include "core/action/mcp_clients.hpp"
#include "core/broker/broker_pipeline.hpp"
#include "core/broker/coverage.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_view.hpp"
#include "core/engine/overview.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/device.hpp"
#include "korvad/routes/dispatch.hpp"

namespace korva {
namespace {

// Agents that reach the service through a broker connection are the
// connection's, not an agent of their own.
constexpr std::string_view kConnectionAgentPrefix = "mcp:connect-";

struct AgentRow {
  const Rec* rec;
  std::string engine_id;
};

Json label_members(const AgentLabel& label, std::string_view engine_id) {
  Json row = Json::object();
  row.set("engine_id", engine_id);
  row.set("icon", label.icon);
  row.set("name_en", label.name_en);
  row.set("name_ro", label.name_ro);
  return row;
}

// The ids of the agents the engine's overview lists, in its order.
std::vector<std::string> overview_agent_ids(Engine& engine, std::int64_t now, std::int64_t utc_offset) {
  const std::filesystem::path dir = engine.data_dir.value_or(std::filesystem::path());
  const Json overview = overview_json(EngineView{engine.rules, dir, engine.log, engine.asks}, now, utc_offset);
  std::vector<std::string> ids;
  const Json* agents = overview.find("agents");
  if (agents == nullptr || !agents->is_array()) return ids;
  for (const Json& agent : agents->as_array()) {
    const Json* id = agent.find("id");
    if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

}  // namespace

void mark_partly_covered(Json* agents, std::string_view id_member, const std::filesystem::path& home) {
  if (agents == nullptr || !agents->is_array()) return;
  for (Json& agent : agents->as_array()) {
    const Json* id = agent.find(id_member);
    if (id == nullptr || !id->is_string()) continue;
    std::string_view client = id->as_string();
    if (!client.starts_with("mcp:")) continue;
    client.remove_prefix(4);
    if (mcp_client_partly_covered(home, client)) agent.set("partly_covered", true);
  }
}

ApiReply agents_route(Engine* engine, const std::filesystem::path& data_dir, std::int64_t now,
                      std::int64_t utc_offset) {
  const std::vector<std::string> engine_ids =
      engine != nullptr ? overview_agent_ids(*engine, now, utc_offset) : std::vector<std::string>{};
  const std::vector<Rec> registry = load_agent_registry(data_dir);

  std::vector<AgentRow> rows;
  rows.reserve(registry.size());
  for (const Rec& rec : registry) rows.push_back(AgentRow{&rec, engine_agent_id(rec.id)});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const AgentRow& a, const AgentRow& b) { return a.rec->made < b.rec->made; });

  // An agent whose hooks were found switched off elsewhere is registered
  // but Korva does not see what it does: watched, not covered.
  const std::vector<std::string> covered = covered_agent_ids(data_dir);
  Json agents = Json::array();
  for (const AgentRow& row : rows) {
    const bool is_covered = std::find(covered.begin(), covered.end(), row.rec->id) != covered.end();
    Json item = label_members(agent_label(row.engine_id), row.engine_id);
    item.set("id", row.rec->id);
    item.set("covered", is_covered);
    item.set("watching", !is_covered);
    item.set("made", row.rec->made);
    agents.push_back(std::move(item));
  }

  mark_partly_covered(&agents, "engine_id", home_dir());

  Json legacy = Json::array();
  for (const std::string& id : engine_ids) {
    // Nor is the broker, which asks for a stand-in key made for no agent:
    // it is no agent of an older connection that Korva covers in full.
    if (id.starts_with(kConnectionAgentPrefix) || id == kBrokerAgent) continue;
    const bool registered =
        std::any_of(rows.begin(), rows.end(), [&](const AgentRow& row) { return row.engine_id == id; });
    if (registered) continue;
    legacy.push_back(label_members(agent_label(id), id));
  }

  Json body = Json::object();
  body.set("agents", std::move(agents));
  body.set("legacy", std::move(legacy));
  return ApiReply{200, std::move(body)};
}

ApiReply coverage_route(Engine* engine, std::int64_t now, const BrokerState* broker) {
  if (engine == nullptr) return error_reply(503, "rules_not_verified");
  const RecentDecisions recent = scan_recent_decisions(engine->log, now);
  Json body = Json::object();
  body.set("rows", coverage_json(broker, recent.services, recent.browser_extension));
  return ApiReply{200, std::move(body)};
}

ApiReply device_route(const std::filesystem::path& data_dir, std::string_view method, std::string_view body) {
  if (method == "POST") {
    // A body that is not JSON, or has no text name, clears the name.
    const Json request = request_body_value(body);
    const std::string name = clean_device_name(json_str_ref(request, "name"));
    const std::filesystem::path file = data_dir / kDeviceNameFile;
    if (!name.empty()) {
      if (!write_file_atomic(file, name)) return error_reply(500, "cannot_save");
    } else {
      std::error_code ignored;
      std::filesystem::remove(file, ignored);
    }
  }
  Json reply = Json::object();
  reply.set("name", device_name(data_dir));
  reply.set("kind", detect_device_kind());
  return ApiReply{200, std::move(reply)};
}

}  // namespace korva
