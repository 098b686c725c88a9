#include "korvad/routes/views.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <utility>

#include "core/engine/activity.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/engine_view.hpp"
#include "core/engine/overview.hpp"
#include "core/engine/rules_view.hpp"
#include "core/platform/data_dir.hpp"
#include "korvad/routes/agents.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace {

constexpr std::uint64_t kDefaultActivityLimit = 50;
constexpr std::uint64_t kMaxActivityLimit = 500;

// What the person's views see of the engine for the length of one call.
EngineView engine_view(Engine& engine) {
  static const std::filesystem::path kNoFolder;
  return EngineView{engine.rules, engine.data_dir ? *engine.data_dir : kNoFolder, engine.log, engine.asks};
}

Json offline_overview() {
  Json today = Json::object();
  today.set("allowed", 0);
  today.set("asked", 0);
  today.set("stopped", 0);
  today.set("waiting", 0);
  Json week = Json::array();
  for (int day = 0; day < 7; ++day) week.push_back(0);
  Json body = Json::object();
  body.set("agents", Json::array());
  body.set("killed", false);
  body.set("rules_not_verified", true);
  body.set("today", std::move(today));
  body.set("week", std::move(week));
  body.set("week_total", 0);
  return body;
}

}  // namespace

std::uint64_t activity_limit(std::string_view query) {
  const std::string_view text = query_param(query, "limit");
  // query_param gives the empty text both for an absent piece and for
  // "limit=" with nothing after it; either way the default applies.
  if (text.empty()) return kDefaultActivityLimit;
  // Digits only: no sign, no blank, and a number too large for 64 bits
  // does not read either.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || stop != end) return kDefaultActivityLimit;
  return std::min(value, kMaxActivityLimit);
}

ApiReply overview_without_engine() { return ApiReply{200, offline_overview()}; }

ApiReply overview_route(RouteCall& call) {
  Json body = overview_json(engine_view(call.engine()), call.now, call.offset);
  mark_partly_covered(body.find("agents"), "id", home_dir());
  return ApiReply{200, std::move(body)};
}

ApiReply activity_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::string_view query = call.query;
  return ApiReply{200, activity_feed_json(engine.log, activity_limit(query), &engine.asks.asks)};
}

ApiReply rules_status_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  const std::int64_t offset = call.offset;
  return ApiReply{200, rules_status_json(engine_view(engine), now, offset)};
}

ApiReply answers_route(RouteCall& call) {
  Engine& engine = call.engine();
  const std::int64_t now = call.now;
  return ApiReply{200, answers_json(engine.asks, now)};
}

ApiReply spaces_route(RouteCall& call) {
  Engine& engine = call.engine();
  return ApiReply{200, spaces_json(engine.rules)};
}

}  // namespace korva
