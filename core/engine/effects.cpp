#include "core/engine/effects.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"

namespace korva {
namespace {

constexpr std::string_view kEffectIdPrefix = "fx-";

// Only the four names: the stop decides what to cancel by the state, so a
// state written in any other form is no state at all.
ReadResult<EffectState> read_effect_state(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "enum EffectState"));
  for (std::size_t i = 0; i < kEffectStateNames.size(); ++i) {
    if (kEffectStateNames[i] == v.as_string()) return static_cast<EffectState>(i);
  }
  return std::unexpected(unknown_variant(v.as_string(), kEffectStateNames, v.pos()));
}

// The number of an id written as "fx-" and decimal digits only.
std::optional<std::uint64_t> effect_number(std::string_view id) {
  if (!id.starts_with(kEffectIdPrefix)) return std::nullopt;
  id.remove_prefix(kEffectIdPrefix.size());
  if (id.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return n;
}

// A JSON string as the writer gives it. Ids, agents, services and handles are
// nearly always plain printable ASCII, which the writer copies as it stands;
// anything else goes through the writer itself, so the bytes never differ.
void append_json_string(std::string& out, std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') {
      out += json_compact(Json(std::string(s)));
      return;
    }
  }
  out += '"';
  out += s;
  out += '"';
}

void append_integer(std::string& out, std::int64_t value) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

bool file_present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

}  // namespace

std::string_view effect_state_name(EffectState state) { return kEffectStateNames[static_cast<std::size_t>(state)]; }

ReadResult<EffectRec> read_effect_rec(const Json& v) {
  EffectRec out;
  if (auto err = read_record(v, "struct EffectRec",
                             {
                                 required("id", out.id, read_string),
                                 required("agent", out.agent, read_string),
                                 required("service", out.service, read_string),
                                 required("irreversible", out.irreversible, read_bool),
                                 optional("handle", out.handle, read_string),
                                 required("receipt", out.receipt, read_i64),
                                 required("ts", out.ts, read_i64),
                                 required("state", out.state, read_effect_state),
                             })) {
    return std::unexpected(std::move(*err));
  }
  return out;
}

Json effect_rec_to_value(const EffectRec& effect) {
  Json::Object o;
  o.reserve(8);
  o.emplace_back("id", effect.id);
  o.emplace_back("agent", effect.agent);
  o.emplace_back("service", effect.service);
  o.emplace_back("irreversible", effect.irreversible);
  o.emplace_back("handle", effect.handle ? Json(*effect.handle) : Json(nullptr));
  o.emplace_back("receipt", effect.receipt);
  o.emplace_back("ts", effect.ts);
  o.emplace_back("state", effect_state_name(effect.state));
  return Json(std::move(o));
}

ReadResult<std::vector<EffectRec>> effects_from_text(std::string_view text) {
  return read_from_text<std::vector<EffectRec>>(
      text, [](const Json& v) { return read_list<EffectRec>(v, read_effect_rec); });
}

// The same bytes json_pretty gives for the list, written record by record:
// the file is rewritten whole after every lasting effect, and building a
// value tree of every record first costs far more than the text itself.
std::string effects_to_text(std::span<const EffectRec> list) {
  if (list.empty()) return "[]";
  std::string out;
  out.reserve(list.size() * 220);
  out += "[\n";
  bool first = true;
  for (const EffectRec& effect : list) {
    if (!first) out += ",\n";
    first = false;
    out += "  {\n    \"id\": ";
    append_json_string(out, effect.id);
    out += ",\n    \"agent\": ";
    append_json_string(out, effect.agent);
    out += ",\n    \"service\": ";
    append_json_string(out, effect.service);
    out += ",\n    \"irreversible\": ";
    out += effect.irreversible ? "true" : "false";
    out += ",\n    \"handle\": ";
    if (effect.handle) {
      append_json_string(out, *effect.handle);
    } else {
      out += "null";
    }
    out += ",\n    \"receipt\": ";
    append_integer(out, effect.receipt);
    out += ",\n    \"ts\": ";
    append_integer(out, effect.ts);
    out += ",\n    \"state\": \"";
    out += effect_state_name(effect.state);
    out += "\"\n  }";
  }
  out += "\n]";
  return out;
}

LastingEffects load_effects(const std::optional<std::filesystem::path>& data_dir) {
  LastingEffects effects;
  if (!data_dir) return effects;
  const std::filesystem::path path = *data_dir / kEffectsFile;
  if (!file_present(path)) return effects;
  auto text = read_file_text(path);
  if (!text) {
    // Present but not readable now (a folder of that name, no permission):
    // nothing may be written in its place.
    effects.file_blocked = true;
    return effects;
  }
  auto list = effects_from_text(*text);
  if (!list) {
    // Kept under a name of its own before anything replaces it: the undo
    // handles it holds are the only record of how to cancel those effects.
    std::filesystem::path aside = path;
    aside += ".corrupt-" + sha256_hex(*text).substr(0, 8);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) effects.file_blocked = true;
    return effects;
  }
  effects.list = std::move(*list);
  // After the largest number in use, not the count: a list whose ids have
  // gaps or come out of order would otherwise hand out an id again.
  for (const EffectRec& effect : effects.list) {
    if (auto n = effect_number(effect.id); n && *n > effects.next_effect_number) effects.next_effect_number = *n;
  }
  return effects;
}

std::expected<void, std::string> save_effects(const LastingEffects& effects,
                                              const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return {};
  if (effects.file_blocked) return std::unexpected(std::string("effects.json could not be set aside at opening"));
  if (auto written = write_file_atomic(*data_dir / kEffectsFile, effects_to_text(effects.list)); !written) {
    return std::unexpected(written.error().text());
  }
  return {};
}

std::optional<std::string> add_lasting_effect(LastingEffects& effects, std::string_view agent,
                                              std::string_view service, Effect effect,
                                              std::optional<std::string> handle, std::int64_t receipt,
                                              std::int64_t ts) {
  if (effect == Effect::None) return std::nullopt;
  if (effects.next_effect_number == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  ++effects.next_effect_number;
  std::string id = std::string(kEffectIdPrefix) + std::to_string(effects.next_effect_number);
  effects.list.push_back(EffectRec{
      .id = id,
      .agent = std::string(agent),
      .service = std::string(service),
      .irreversible = effect == Effect::Irreversible,
      .handle = std::move(handle),
      .receipt = receipt,
      .ts = ts,
      .state = EffectState::Pending,
  });
  return id;
}

std::expected<std::string, std::string> fill_cancel_template(std::uint64_t nonce,
                                                             std::span<const std::string> values,
                                                             std::string_view template_text) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (values[i].find_first_of("{}") != std::string::npos) {
      return std::unexpected("value " + std::to_string(i) + " holds a brace");
    }
  }
  std::string out;
  out.reserve(template_text.size());
  std::size_t at = 0;
  while (at < template_text.size()) {
    const std::size_t open = template_text.find('{', at);
    if (open == std::string_view::npos) break;
    out.append(template_text.substr(at, open - at));
    const std::size_t close = template_text.find('}', open + 1);
    if (close == std::string_view::npos) {
      at = open;
      break;
    }
    const std::string_view name = template_text.substr(open + 1, close - open - 1);
    std::optional<std::string_view> replacement;
    std::string nonce_text;
    if (name == "nonce") {
      nonce_text = std::to_string(nonce);
      replacement = nonce_text;
    } else if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      // "{00}" is not "{0}": only the index written as a decimal number
      // without leading zeros names a value.
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), index);
      if (ec == std::errc() && end == name.data() + name.size() && index < values.size() &&
          (name.size() == 1 || name[0] != '0')) {
        replacement = values[index];
      }
    }
    if (replacement) {
      out.append(*replacement);
      at = close + 1;
    } else {
      // Not a placeholder: the brace stays, and the reading goes on right
      // after it, so "{{0}" keeps its first brace and fills the rest.
      out.push_back('{');
      at = open + 1;
    }
  }
  out.append(template_text.substr(at));
  return out;
}

}  // namespace korva
