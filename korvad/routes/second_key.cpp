/*
 * Shows, saves and removes the second-key settings, and pairs or unpairs one holder's phone. A
 * save turns the body into a Settings value through helpers that can hand back an error reply in
 * place of a value, then writes the file, logs, reloads the engine and syncs the holder links, in
 * that order. A removal also goes from disk to memory to links, and denies the waiting asks on the
 * way. The engine's second_key state and the links are borrowed by reference and changed in place.
 * The route functions at the end unpack a RouteCall and pass its parts on.
 */
#include "korvad/routes/second_key.hpp"

#include <algorithm>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/answer.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/second_key_load.hpp"
#include "core/engine/second_key_settings.hpp"
#include "core/engine/second_key_state.hpp"
#include "core/relay/relay_unpair.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"
#include "korvad/second_key_links.hpp"

namespace korva {
namespace {

// Either the parsed value or the complete error reply, which a caller returns unchanged.
template <class T>
using Refusal = std::expected<T, ApiReply>;

ApiReply ok_reply(Json body) { return ApiReply{200, std::move(body)}; }

// Compares plain ranges, so the locale plays no part and the bytes of a non-ASCII UTF-8 character
// are neither letter nor digit.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

std::string text_member(const Json& object, std::string_view key) { return std::string(json_str_ref(object, key)); }

// Names the holder's field that is too long and the most it may hold.
ApiReply too_long_reply(std::string_view field) {
  return ApiReply{400, Json(Json::Object{
                           {"error", Json("too_long")},
                           {"field", Json(std::string(field))},
                           {"limit", Json(static_cast<std::uint64_t>(kHolderNameMaxChars))},
                       })};
}

// The holders of a PUT body, in order, with their ids.
Refusal<std::vector<Holder>> holders_of(const Json& body) {
  // A missing or mistyped list is an empty one, not an error: unlike the rules, the holders in
  // force are not kept.
  std::vector<Holder> holders;
  const Json* list = body.find("holders");
  if (list == nullptr || !list->is_array()) return holders;
  // Holds given and made ids alike. A made id steps around an earlier given one, but a given id
  // that equals an earlier made one is refused.
  std::set<std::string, std::less<>> taken;
  // The next counter to try for each made id: every lower one is taken
  // already, and ids are only ever added, so a long list of one name
  // costs no more than a short one.
  std::map<std::string, std::uint64_t, std::less<>> next_counter;
  for (const Json& element : list->as_array()) {
    Holder holder;
    // Cleaned before the emptiness check, so a name of blanks and control characters is refused
    // like a missing one.
    holder.name = clean_holder_name(json_str_ref(element, "name"));
    if (holder.name.empty()) return std::unexpected(error_reply(400, "a_holder_needs_a_name"));
    // A name or role is refused rather than cut, so what is saved is what
    // the person typed.
    for (const std::string_view field : {std::string_view("name"), std::string_view("role")}) {
      if (!holder_name_fits(json_str_ref(element, field))) return std::unexpected(too_long_reply(field));
    }
    // An id that is not text counts as absent and one is made from the name.
    if (const Json* id = element.find("id"); id != nullptr && id->is_string()) {
      // Two holders with one id would share one link, folder and pairing,
      // and either phone could give the other's second key.
      if (!valid_holder_id(id->as_string()) || taken.contains(id->as_string())) {
        return std::unexpected(error_reply(400, "bad_holder_id"));
      }
      holder.id = id->as_string();
    } else {
      const std::string made = made_holder_id(holder.name);
      holder.id = made;
      if (taken.contains(holder.id)) {
        // Starts at 2 for a new base and resumes where it stopped for a known one: "a", "A" and
        // "a." become a, a-2 and a-3. The loop is still needed, since a given id may already hold
        // the next number.
        std::uint64_t& counter = next_counter.try_emplace(made, 2).first->second;
        do {
          holder.id = made + "-" + std::to_string(counter++);
        } while (taken.contains(holder.id));
      }
    }
    holder.role = clean_holder_name(json_str_ref(element, "role"));
    // Must come before the move below, after which holder.id can no longer be relied on.
    taken.insert(holder.id);
    holders.push_back(std::move(holder));
  }
  return holders;
}

// What the body leaves out comes from the settings in force, or from the first-setup defaults when
// current is null.
Refusal<Rules> rules_of(const Json& body, const Settings* current) {
  static const Json kNoRules = Json::object();
  const Json* given = body.find("rules");
  const Json& rules = given != nullptr && given->is_object() ? *given : kNoRules;

  Rules out;
  // Absent keeps the amount, null switches the amount rule off, and a whole number from 0 up
  // replaces it.
  const Json* pay_over = rules.find("pay_over_cents");
  if (pay_over == nullptr) {
    out.pay_over = current != nullptr ? current->rules.pay_over : std::optional<std::int64_t>(kDefaultPayOverCents);
  } else if (pay_over->is_null()) {
    out.pay_over = std::nullopt;
  } else if (pay_over->type() == Json::Type::Uint &&
             pay_over->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The bound above keeps the cast exact; 9223372036854775808, one past the signed maximum, is
    // refused.
    out.pay_over = static_cast<std::int64_t>(pay_over->as_uint());
  } else if (pay_over->type() == Json::Type::Int && pay_over->as_int() >= 0) {
    out.pay_over = pay_over->as_int();
  } else {
    return std::unexpected(error_reply(400, "bad_pay_over"));
  }
  // A flag that is not a boolean is ignored as if absent, whereas a malformed amount is refused.
  const auto flag = [&](std::string_view key, bool current_value, bool fresh) {
    const Json* value = rules.find(key);
    if (value != nullptr && value->is_bool()) return value->as_bool();
    return current != nullptr ? current_value : fresh;
  };
  // The arguments are evaluated before flag runs, so current needs its null check here too.
  out.new_payee = flag("new_payee", current != nullptr && current->rules.new_payee, true);
  out.publish_or_send = flag("publish_or_send", current != nullptr && current->rules.publish_or_send, false);
  return out;
}

// An absent or non-integer wait gives the default, even when the settings in force hold another
// one.
std::int64_t wait_secs_of(const Json& body) {
  const Json* minutes = body.find("wait_minutes");
  if (minutes == nullptr || !minutes->is_integer()) return kDefaultHolderWaitSecs;
  // Clamped in minutes first, so no number overflows when turned into
  // seconds.
  constexpr std::int64_t kMinMinutes = kMinHolderWaitSecs / 60;
  constexpr std::int64_t kMaxMinutes = kMaxHolderWaitSecs / 60;
  // Compared as unsigned: 18446744073709551615 cast to signed would be -1 and end at 5 minutes
  // instead of 120.
  if (minutes->type() == Json::Type::Uint) {
    return std::min<std::uint64_t>(std::max<std::uint64_t>(minutes->as_uint(), kMinMinutes), kMaxMinutes) * 60;
  }
  return std::clamp<std::int64_t>(minutes->as_int(), kMinMinutes, kMaxMinutes) * 60;
}

Refusal<std::string> currency_of(const Json& body, const Settings* current) {
  const Json* given = body.find("currency");
  if (given == nullptr || !given->is_string()) {
    return current != nullptr ? current->currency : std::string(kDefaultSecondKeyCurrency);
  }
  std::string currency = given->as_string();
  // Counts bytes, so "EÜR" fails with four. Only the form is checked, not whether such a currency
  // exists.
  if (currency.size() != 3 || !std::all_of(currency.begin(), currency.end(), ascii_letter)) {
    return std::unexpected(error_reply(400, "bad_currency"));
  }
  for (char& c : currency) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return currency;
}

Json status_body(const Engine& engine, const HolderLinks& links, const std::filesystem::path& data_dir) {
  Json body = second_key_status_json(engine.second_key);
  Json::Array stopped;
  // The stopped ids are read from disk on each call and listed as stored, duplicates included.
  for (std::string& id : load_second_key_stopped(data_dir)) stopped.emplace_back(std::move(id));
  body.set("stopped", Json(std::move(stopped)));
  Json phones = Json::object();
  // Walks the links, not the settings, so a link still held is shown even when no settings are in
  // force.
  for (const auto& [id, holder] : links.links) {
    const PhoneStatus status = holder.link ? holder.link->clone_status() : PhoneStatus{};
    Json phone = Json::object();
    phone.set("state", status.state);
    phone.set("device", status.device);
    phone.set("passkey", status.passkey);
    phone.set("error", status.error ? Json(*status.error) : Json());
    phones.set(id, std::move(phone));
  }
  body.set("phones", std::move(phones));
  Json::Array waiting;
  for (const auto& [id, entry] : engine.second_key.pending) {
    Json ask = Json::object();
    ask.set("ask_id", entry.ask_id);
    ask.set("rule", entry.rule);
    ask.set("since", entry.first_ts);
    ask.set("deadline", entry.deadline);
    waiting.push_back(std::move(ask));
  }
  body.set("waiting_asks", Json(std::move(waiting)));
  return body;
}

// Replaces the settings as a whole: a holder left out of the body loses its link and folder in the
// final sync.
ApiReply put_settings(Engine& engine, HolderLinks& links, const std::filesystem::path& data_dir, const Json& body,
                      std::int64_t now) {
  if (!engine.owner_key) return error_reply(500, "no_owner_key");
  // Points into the engine's state, which load_second_key reloads below, so it is used only before
  // that call.
  const Settings* current = engine.second_key.mode.in_force();

  // Everything is checked before anything is written: a refused request
  // changes nothing.
  auto holders = holders_of(body);
  if (!holders) return std::move(holders.error());
  // Checked after parsing, so a faulty holder in a list of five is reported first.
  if (holders->size() > kMaxHolders) return error_reply(400, "at_most_four_holders");
  auto rules = rules_of(body, current);
  if (!rules) return std::move(rules.error());
  Settings settings;
  settings.version = next_second_key_version(current, engine.log);
  settings.holders = std::move(*holders);
  settings.rules = *rules;
  settings.wait_secs = wait_secs_of(body);
  auto currency = currency_of(body, current);
  if (!currency) return std::move(currency.error());
  settings.currency = std::move(*currency);

  // The first write; if it fails, the log, the stopped list and the links are untouched. The
  // reload needs the saved file, and the sync needs the reloaded engine.
  if (!save_second_key_settings(settings, data_dir, *engine.owner_key)) return error_reply(500, "cannot_save");
  log_second_key_event(engine.log, data_dir, second_key_settings_log_body(settings), now);
  remove_second_key_stopped(data_dir);
  load_second_key(engine);
  sync_second_key_links(links, engine, data_dir);
  return ok_reply(second_key_status_json(engine.second_key));
}

ApiReply delete_settings(Engine& engine, HolderLinks& links, const std::filesystem::path& data_dir,
                         std::int64_t now) {
  // The settings go first: when they cannot, the request is refused before
  // it changed anything.
  std::error_code ec;
  // A file that is already gone counts as removed, so a removal without settings succeeds and is
  // still logged.
  std::filesystem::remove(data_dir / kSecondKeySettingsFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return error_reply(500, "cannot_remove");
  remove_second_key_stopped(data_dir);

  Json body = Json::object();
  body.set("step", kSecondKeyStepSettings);
  body.set("version", nullptr);
  body.set("holders", 0);
  log_second_key_event(engine.log, data_dir, body, now);

  SecondKeyState& state = engine.second_key;
  std::vector<std::string> waiting;
  // The ids are copied first because the loop below removes entries from the map walked here.
  for (const auto& [id, entry] : state.pending) waiting.push_back(id);
  for (const std::string& id : waiting) {
    second_key_pending_remove(state, id);
    (void)asks_answer(engine.asks, id, false, false, now, engine.log, data_dir, "second_key");
  }
  // Cleared and saved before the reload, so the state on disk names neither the old grants nor the
  // asks just denied.
  state.granted.clear();
  save_second_key_state(engine);
  load_second_key(engine);
  links.synced = HolderSync::Due;
  sync_second_key_links(links, engine, data_dir);
  return ok_reply(second_key_status_json(engine.second_key));
}

ApiReply holder_phone(HolderLinks& links, const std::filesystem::path& data_dir, std::string_view path,
                      const Json& body, std::int64_t now, std::chrono::milliseconds pair_wait) {
  const std::string holder_id = text_member(body, "holder");
  const auto found = links.links.find(holder_id);
  if (found == links.links.end()) return error_reply(404, "unknown_holder");
  // Borrowed from the links entry and possibly null; the unpair branch checks for that.
  PhoneLink* link = found->second.link.get();
  if (path.ends_with("/unpair")) {
    // The job is built from the relay state in the holder's folder and queued before the link is
    // told. The queued job stands whatever send_unpair returns, so that result is dropped.
    queue_relay_unpair(second_key_dir_file(data_dir, holder_id), data_dir, now);
    start_holder_unpair_worker(links, data_dir);
    if (link != nullptr) (void)link->send_unpair();
    Json ok = Json::object();
    ok.set("ok", true);
    return ok_reply(std::move(ok));
  }
  return pair_phone_link(link, body, pair_wait);
}

}  // namespace

std::string made_holder_id(std::string_view name) {
  std::string id;
  // Remembers a separator until the next kept character, so "night desk!" gains no hyphen at its
  // end and "Échelon" none at its start.
  bool separated = false;
  for (const char c : name) {
    if (!ascii_letter(c) && !ascii_digit(c)) {
      separated = true;
      continue;
    }
    if (separated && !id.empty()) id += '-';
    separated = false;
    id += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The text is pure ASCII by now, so the cut cannot split a character.
  if (id.size() > kMadeHolderIdLength) id.resize(kMadeHolderIdLength);
  if (id.empty()) id = "key";
  return id;
}

// Gives the fuller body with phones, stopped holders and waiting asks; saving and removing reply
// with the engine's status alone.
ApiReply second_key_status_route(RouteCall& call) {
  return ok_reply(status_body(call.engine(), call.context.background.holder_links, call.context.data_dir));
}

ApiReply second_key_save_route(RouteCall& call) {
  return put_settings(call.engine(), call.context.background.holder_links, call.context.data_dir, call.body, call.now);
}

ApiReply second_key_remove_route(RouteCall& call) {
  return delete_settings(call.engine(), call.context.background.holder_links, call.context.data_dir, call.now);
}

// POST .../pair and POST .../unpair of one holder's phone.
ApiReply second_key_phone_route(RouteCall& call) {
  return holder_phone(call.context.background.holder_links, call.context.data_dir, call.path, call.body, call.now,
                      call.pair_wait);
}

}  // namespace korva
