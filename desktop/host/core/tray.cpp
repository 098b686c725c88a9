#include "desktop/host/core/tray.hpp"

#include "core/foundation/json_read.hpp"
#include "desktop/host/core/state_words.hpp"

namespace korva {
namespace {

constexpr std::array<TrayMenuItem, 8> kItems{{
    {"open", "Open Korva", true, std::nullopt},
    {"pause15", "Pause Korva for 30 minutes", true, TrayRequest{"POST", "/v1/korva/pause", "{\"secs\":1800}"}},
    {"pause60", "Pause Korva for 1 hour", true, TrayRequest{"POST", "/v1/korva/pause", "{\"secs\":3600}"}},
    {"pause-open", "Pause Korva until I resume", true, TrayRequest{"POST", "/v1/korva/pause", "{\"secs\":null}"}},
    {"resume-korva", "Resume Korva", false, TrayRequest{"POST", "/v1/korva/resume", "{}"}},
    {"pause", "Pause small questions for 1 hour", true, TrayRequest{"POST", "/v1/pause", "{\"secs\":3600}"}},
    {"stop", "Stop everything", true, TrayRequest{"POST", "/v1/kill", "{}"}},
    {"quit", "Quit Korva", true, std::nullopt},
}};

constexpr std::array<std::string_view, 8> kCreationOrder{"open",         "pause", "pause15", "pause60",
                                                         "pause-open", "resume-korva", "stop", "quit"};

// The tooltips are the page's state words for the same states; the state
// words' table names the frame's running state, the tray's calm one.
const std::array<TrayStateRow, 6>& tray_states() {
  static const std::array<TrayStateRow, 6> states{{
      {TrayKey::stopped, state_words("stopped").tray, false, true},
      {TrayKey::asking, state_words("asking").tray, false, true},
      {TrayKey::second, state_words("second").tray, false, true},
      {TrayKey::paused, state_words("paused").tray, true, false},
      {TrayKey::calm, state_words("running").tray, false, true},
      {TrayKey::down, state_words("down").tray, false, true},
  }};
  return states;
}

// The member of an object; none when the value is no object, the member is
// missing, or the key appears more than once. A repeated key can be read two
// ways, and the tray does not guess which one the service meant.
struct Member {
  const Json* value = nullptr;
  bool ambiguous = false;
};

Member member_of(const Json& value, std::string_view key) {
  Member m;
  if (!value.is_object()) return m;
  for (const auto& [k, v] : value.as_object()) {
    if (k != key) continue;
    if (m.value != nullptr) {
      m.ambiguous = true;
      m.value = nullptr;
      return m;
    }
    m.value = &v;
  }
  return m;
}

}  // namespace

std::string_view tray_key_name(TrayKey key) {
  switch (key) {
    case TrayKey::stopped: return "stopped";
    case TrayKey::asking: return "asking";
    case TrayKey::paused: return "paused";
    case TrayKey::calm: return "calm";
    case TrayKey::down: return "down";
    case TrayKey::second: return "second";
  }
  return "stopped";
}

TrayKey tray_picture_key(TrayKey key) {
  if (key == TrayKey::down) return TrayKey::stopped;
  if (key == TrayKey::second) return TrayKey::calm;
  return key;
}

std::string_view tray_creation_tooltip() { return state_words("running").tray; }

std::span<const TrayMenuItem> tray_menu_items() { return kItems; }
std::span<const std::string_view> tray_item_creation_order() { return kCreationOrder; }

const TrayMenuItem* tray_menu_item(std::string_view id) {
  for (const TrayMenuItem& item : kItems) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

const TrayStateRow& tray_state_row(TrayKey key) {
  const auto& states = tray_states();
  for (const TrayStateRow& row : states) {
    if (row.key == key) return row;
  }
  return states[0];
}

TrayKey classify_overview(const ServiceResult& outcome) {
  // A reply other than 200 is not the overview: a 401 from another program
  // on the port, or a 503 while every action is denied, must not read as
  // calm. Like a reply that is no JSON object, or the stand-in overview the
  // service gives while it trusts no rule set, it counts as no answer, as it
  // does for the page.
  if (!outcome || outcome->status != 200) return TrayKey::down;
  auto value = parse_json(outcome->body);
  if (!value || !value->is_object()) return TrayKey::down;

  const Member unverified = member_of(*value, "rules_not_verified");
  if (unverified.ambiguous) return TrayKey::stopped;
  if (unverified.value != nullptr && unverified.value->is_bool() && unverified.value->as_bool()) return TrayKey::down;

  const Member killed = member_of(*value, "killed");
  if (killed.ambiguous) return TrayKey::stopped;
  if (killed.value != nullptr && killed.value->is_bool() && killed.value->as_bool()) return TrayKey::stopped;

  const Member today = member_of(*value, "today");
  if (today.ambiguous) return TrayKey::stopped;
  if (today.value != nullptr) {
    const Member waiting = member_of(*today.value, "waiting");
    if (waiting.ambiguous) return TrayKey::stopped;
    // The reader keeps a number written without sign, fraction or exponent
    // as an unsigned integer; 2.0, 1e3 and -0 are floats.
    if (waiting.value != nullptr && waiting.value->type() == Json::Type::Uint && waiting.value->as_uint() != 0) {
      return TrayKey::asking;
    }
  }

  const Member paused = member_of(*value, "korva_paused");
  if (paused.ambiguous) return TrayKey::stopped;
  if (paused.value != nullptr && !paused.value->is_null()) return TrayKey::paused;
  return TrayKey::calm;
}

TrayKey classify_with_asks(const ServiceResult& overview, const ServiceResult& asks) {
  if (const TrayKey key = classify_overview(overview); key != TrayKey::asking) return key;
  // classify_overview read these members and found them single and sound.
  const Json value = *parse_json(overview->body);
  const std::uint64_t waiting = member_of(*member_of(value, "today").value, "waiting").value->as_uint();

  if (!asks || asks->status != 200) return TrayKey::asking;
  auto list = parse_json(asks->body);
  if (!list) return TrayKey::asking;
  const Member items = member_of(*list, "asks");
  if (items.value == nullptr || !items.value->is_array()) return TrayKey::asking;
  std::uint64_t second = 0;
  for (const Json& ask : items.value->as_array()) {
    const Member status = member_of(ask, "status");
    const Member second_key = member_of(ask, "second_key");
    if (status.ambiguous || second_key.ambiguous) return TrayKey::asking;
    const bool open = status.value != nullptr && status.value->is_string() &&
                      (status.value->as_string() == "waiting" || status.value->as_string() == "held" ||
                       status.value->as_string() == "parked_for_brief");
    if (!open || second_key.value == nullptr) continue;
    const Member key_in = member_of(*second_key.value, "first_key_in");
    if (key_in.ambiguous) return TrayKey::asking;
    if (key_in.value != nullptr && key_in.value->is_bool() && key_in.value->as_bool()) ++second;
  }
  if (waiting > second) return TrayKey::asking;

  const Member paused = member_of(value, "korva_paused");
  if (paused.value != nullptr && !paused.value->is_null()) return TrayKey::paused;
  return TrayKey::second;
}

void TrayPoller::apply(TrayKey key) {
  if (applied_ == key) return;
  const TrayKey picture = tray_picture_key(key);
  if (view_.picture_decodes(picture)) view_.set_picture(picture);
  const TrayStateRow& row = tray_state_row(key);
  view_.set_tooltip(row.tooltip);
  view_.set_item_enabled("resume-korva", row.resume_enabled);
  view_.set_item_enabled("pause15", row.pause_enabled);
  view_.set_item_enabled("pause60", row.pause_enabled);
  view_.set_item_enabled("pause-open", row.pause_enabled);
  applied_ = key;
}

TrayKey TrayPoller::poll_once() {
  const ServiceResult overview = request_("GET", "/v1/overview", "");
  TrayKey key = classify_overview(overview);
  // Only the asks list tells an ask waiting for the person from one waiting
  // for a second holder's key; it is read only while asks wait.
  if (key == TrayKey::asking) key = classify_with_asks(overview, request_("GET", "/v1/asks", ""));
  apply(key);
  return key;
}

void tray_status_loop(TrayView& view, const ServiceRequestFn& request, const std::filesystem::path& data_dir,
                      const TraySleeper& sleep) {
  resume_after_quit_pause(data_dir, request);
  TrayPoller poller(view, request);
  do {
    poller.poll_once();
  } while (sleep(kTrayPollPause));
}

bool send_tray_request(std::string_view id, const ServiceRequestFn& request) {
  const TrayMenuItem* item = tray_menu_item(id);
  if (item == nullptr || !item->request) return false;
  (void)request(item->request->method, item->request->path, item->request->body);
  return true;
}

}  // namespace korva
