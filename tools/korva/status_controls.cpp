#include "tools/korva/status_controls.hpp"

#include <chrono>
#include <cstdio>

#include "core/foundation/json_read.hpp"
#include "core/platform/clock.hpp"
#include "tools/korva/service_client.hpp"
#include "tools/korva/tool_output.hpp"

namespace korva {
namespace {

constexpr auto kCallBudget = std::chrono::seconds(5);

std::optional<std::int64_t> integer(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->type() == Json::Type::Int) return v->as_int();
  if (v->type() == Json::Type::Uint) return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

// "14:05 (in 12 min)" in local time.
std::string local_time_text(std::int64_t at, std::int64_t now) {
  const std::int64_t local = at + utc_offset_secs(at);
  const std::int64_t minute = ((local % 86400) + 86400) % 86400 / 60;
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(minute / 60), static_cast<int>(minute % 60));
  const std::int64_t left = at - now;
  const std::string in = left >= 3600 ? std::to_string(left / 3600) + " h " + std::to_string(left % 3600 / 60) + " min"
                                      : std::to_string(left > 60 ? left / 60 : 1) + " min";
  return std::string(text) + " (in " + in + ")";
}

std::optional<Json> get_json(std::uint16_t port, const std::string& token, std::string_view target) {
  auto reply = service_call(port, "GET", target, token, std::nullopt, std::chrono::steady_clock::now() + kCallBudget);
  if (!reply || reply->status != 200) return std::nullopt;
  auto parsed = parse_json(reply->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

std::vector<std::string> status_control_lines(const Json& overview, const Json& broker, std::int64_t now) {
  std::vector<std::string> lines;
  if (overview.is_object()) {
    const Json* killed = overview.find("killed");
    if (killed != nullptr && killed->is_bool() && killed->as_bool()) {
      lines.emplace_back(
          "  stopped: you stopped everything; every Agent's action is refused until you choose "
          "\u201cStart my Agents again\u201d in the Korva app. Stand-in keys given out before the stop no longer "
          "work: make new ones.");
    }
    if (const Json* korva = overview.find("korva_paused"); korva != nullptr && korva->is_object()) {
      const auto until = integer(korva->find("until"));
      lines.push_back(until ? "  paused: Korva does not watch your Agents until " + local_time_text(*until, now)
                            : std::string("  paused: Korva does not watch your Agents until you resume it"));
    }
    if (const auto until = integer(overview.find("paused_until"))) {
      lines.push_back("  small questions paused until " + local_time_text(*until, now));
    }
  }
  if (const auto port = broker.is_object() ? integer(broker.find("port")) : std::nullopt; port && *port > 0) {
    lines.push_back("  broker: 127.0.0.1:" + std::to_string(*port));
  }
  return lines;
}

void print_status_controls(std::uint16_t port, const std::string& token) {
  const std::optional<Json> overview = get_json(port, token, "/v1/overview");
  const std::optional<Json> broker = get_json(port, token, "/v1/broker/status");
  for (const std::string& line :
       status_control_lines(overview.value_or(Json()), broker.value_or(Json()), unix_now())) {
    print_line(line);
  }
}

}  // namespace korva
