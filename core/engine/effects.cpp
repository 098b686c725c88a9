#include "core/engine/effects.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "core/foundation/codec.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/log_file.hpp"
#include "core/foundation/set_aside.hpp"
#include "core/platform/unique_fd.hpp"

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
// the file is rewritten whole at every change of state and every fold of the
// journal, and building a value tree of every record first costs far more
// than the text itself.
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

namespace {

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Cuts the journal to `size` bytes and syncs it. A missing journal needs
// nothing. The name is never followed as a link: the journal is ours.
std::expected<void, std::string> cut_journal(const std::filesystem::path& path, std::uint64_t size) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(std::string("not a plain file"));
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0 || ::fsync(fd.get()) != 0) {
    return std::unexpected(errno_text(errno));
  }
  return {};
}

// Syncs the folder, so a journal just made keeps its name after a power cut.
void sync_folder(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)::fsync(fd.get());
}

ReadResult<EffectRec> effect_from_line(std::string_view line) {
  return read_from_text<EffectRec>(line, read_effect_rec);
}

void note_number(LastingEffects& effects, std::string_view id) {
  if (auto n = effect_number(id); n && *n > effects.next_effect_number) effects.next_effect_number = *n;
}

// Notes the number of every "fx-" id that shows in a text that does not
// read as a whole.
void note_numbers_in(LastingEffects& effects, std::string_view text) {
  for (std::size_t at = text.find(kEffectIdPrefix); at != std::string_view::npos;
       at = text.find(kEffectIdPrefix, at + 1)) {
    std::size_t end = at + kEffectIdPrefix.size();
    while (end < text.size() && end - at < 24 && text[end] >= '0' && text[end] <= '9') ++end;
    note_number(effects, text.substr(at, end - at));
  }
}

// Replays the journal onto the list read from effects.json. Gives true when
// the journal held anything, so that it is folded into effects.json.
bool replay_journal(LastingEffects& effects, const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / kEffectsJournalFile;
  if (!file_present(path)) return false;
  auto text = read_private_file(path);
  if (!text && text.error().refused()) {
    // Moved aside as found; new effects start a fresh journal.
    if (auto aside = set_aside_damaged(path)) {
      append_log_line(data_dir, "effects.journal " + text.error().text() + "; set aside as " +
                                    aside->filename().string());
      return false;
    }
  }
  if (!text) {
    effects.journal_blocked = true;
    return false;
  }
  if (text->empty()) return false;

  std::unordered_set<std::string> ids;
  ids.reserve(effects.list.size() * 2);
  for (const EffectRec& effect : effects.list) ids.insert(effect.id);

  const std::string_view all = *text;
  std::size_t at = 0;
  std::size_t good_end = 0;
  std::size_t lines = 0;
  bool damaged = false;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    // A last line without its line feed was never synced whole, so never
    // acknowledged: it is a write cut short, whatever it reads as.
    if (end == std::string_view::npos) break;
    auto record = effect_from_line(all.substr(at, end - at));
    if (!record) {
      if (end + 1 == all.size()) break;  // the last line, cut short
      damaged = true;
      break;
    }
    if (ids.insert(record->id).second) effects.list.push_back(std::move(*record));
    ++lines;
    at = end + 1;
    good_end = at;
  }

  if (damaged) {
    // Records past the damage stay in the file set aside; their numbers are
    // still taken, so no id given later names one of them too.
    for (std::size_t rest = at; rest < all.size();) {
      std::size_t end = all.find('\n', rest);
      if (end == std::string_view::npos) end = all.size();
      if (auto record = effect_from_line(all.substr(rest, end - rest))) note_number(effects, record->id);
      rest = end + 1;
    }
    const std::filesystem::path aside = corrupt_aside_path(path, all);
    std::error_code ec;
    std::filesystem::rename(path, aside, ec);
    if (ec) {
      effects.journal_blocked = true;
      append_log_line(data_dir, "effects.journal is damaged at line " + std::to_string(lines + 1) +
                                    " and could not be set aside: " + ec.message());
      return false;
    }
    append_log_line(data_dir, "effects.journal is damaged at line " + std::to_string(lines + 1) + "; set aside as " +
                                  aside.filename().string() + ", " + std::to_string(lines) + " records before it kept");
    return true;
  }

  effects.journal_lines = lines;
  effects.journal_bytes = good_end;
  if (good_end < all.size()) {
    if (!cut_journal(path, good_end)) effects.journal_torn = true;
  }
  return true;
}

}  // namespace

std::string effect_journal_line(const EffectRec& effect) {
  std::string line = json_compact(effect_rec_to_value(effect));
  line += '\n';
  return line;
}

LastingEffects load_effects(const std::optional<std::filesystem::path>& data_dir) {
  LastingEffects effects;
  if (!data_dir) return effects;
  const std::filesystem::path path = *data_dir / kEffectsFile;
  if (file_present(path)) {
    auto text = read_private_file(path);
    if (!text && text.error().refused()) {
      // A link, pipe, device, folder or file past the limit is never read
      // nor written through; it is moved aside as found, so the journal's
      // effects and new ones are kept in a fresh file.
      if (auto aside = set_aside_damaged(path)) {
        append_log_line(*data_dir, "effects.json " + text.error().text() + "; set aside as " +
                                       aside->filename().string());
      } else {
        effects.file_blocked = true;
      }
    } else if (!text) {
      // Present but not readable now (no permission): it may hold the only
      // record of how to cancel effects, so nothing is written in its place.
      effects.file_blocked = true;
    } else if (auto list = effects_from_text(*text)) {
      effects.list = std::move(*list);
    } else {
      // Kept under a name of its own before anything replaces it: the undo
      // handles it holds are the only record of how to cancel those effects.
      // Ids the damaged file still shows stay taken, so no later effect is
      // given the id of one it held.
      note_numbers_in(effects, *text);
      const std::filesystem::path aside = corrupt_aside_path(path, *text);
      std::error_code ec;
      std::filesystem::rename(path, aside, ec);
      if (ec) {
        effects.file_blocked = true;
        append_log_line(*data_dir, "effects.json does not read and could not be set aside: " + ec.message());
      } else {
        append_log_line(*data_dir, "effects.json does not read; set aside as " + aside.filename().string());
      }
    }
  }
  const bool replayed = replay_journal(effects, *data_dir);
  // After the largest number in use, not the count: a list whose ids have
  // gaps or come out of order would otherwise hand out an id again.
  for (const EffectRec& effect : effects.list) note_number(effects, effect.id);
  // Folded in once, so the journal starts empty; a failure leaves both files
  // as they are and the next opening replays the same lines again.
  if (replayed) (void)save_effects(effects, data_dir);
  return effects;
}

std::expected<void, std::string> save_effects(LastingEffects& effects,
                                              const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return {};
  if (effects.file_blocked) return std::unexpected(std::string("effects.json could not be set aside at opening"));
  if (effects.journal_blocked) {
    return std::unexpected(std::string("effects.journal could not be read or set aside at opening"));
  }
  if (auto written = write_file_atomic(*data_dir / kEffectsFile, effects_to_text(effects.list)); !written) {
    return std::unexpected(written.error().text());
  }
  // Every line of the journal is in the file now. A journal that cannot be
  // emptied only holds ids the list has, which the next opening skips.
  if (effects.journal_bytes > 0 || effects.journal_torn) {
    if (auto cut = cut_journal(*data_dir / kEffectsJournalFile, 0); !cut) {
      return std::unexpected("effects.journal could not be emptied: " + cut.error());
    }
  }
  effects.journal_lines = 0;
  effects.journal_bytes = 0;
  effects.journal_torn = false;
  return {};
}

std::expected<void, std::string> append_effect_journal(LastingEffects& effects, const EffectRec& effect,
                                                       const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return {};
  if (effects.journal_blocked) {
    return std::unexpected(std::string("effects.journal could not be read or set aside at opening"));
  }
  if (effects.journal_torn) return std::unexpected(std::string("effects.journal ends in a piece of a line"));
  const std::filesystem::path path = *data_dir / kEffectsJournalFile;
  bool made = false;
  int raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (raw < 0 && errno == ENOENT) {
    // Undo handles are the person's business: the journal is private.
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    made = raw >= 0;
  }
  if (raw < 0) return std::unexpected(errno_text(errno));
  UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("effects.journal is not a regular file"));

  const std::string line = effect_journal_line(effect);
  const ssize_t n = ::write(fd.get(), line.data(), line.size());
  if (n != static_cast<ssize_t>(line.size())) {
    const std::string why = n < 0 ? errno_text(errno) : std::string("short write");
    // A piece of a line would read as damage once a line followed it.
    if (n > 0 && (::ftruncate(fd.get(), st.st_size) != 0 || ::fsync(fd.get()) != 0)) effects.journal_torn = true;
    return std::unexpected(why);
  }
  ++effects.journal_lines;
  effects.journal_bytes += line.size();
  if (::fdatasync(fd.get()) != 0) return std::unexpected(errno_text(errno));
  if (made) sync_folder(*data_dir);
  return {};
}

bool effects_journal_due(const LastingEffects& effects) {
  return effects.journal_lines >= kEffectsJournalCompactLines || effects.journal_bytes >= kEffectsJournalCompactBytes;
}

std::expected<void, std::string> compact_effects_journal(LastingEffects& effects,
                                                         const std::optional<std::filesystem::path>& data_dir) {
  if (effects.journal_bytes == 0 && !effects.journal_torn) return {};
  return save_effects(effects, data_dir);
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

}  // namespace korva
