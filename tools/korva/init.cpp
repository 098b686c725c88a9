// korva init [--rules FILE] prepares a data folder for the service; korva
// recover sets a damaged ledger or asks store aside.
//
// init makes the data folder usable: without owner.key it creates the
// owner's Ed25519 key (owner.key, readable by the owner only, and owner.pub);
// without rules that pass their check it saves a first rule set (a base
// layer that allows reading, never allows withdrawing and asks before every
// other action). With --rules it saves the rule set of that file instead: a
// file ending in .json is read as JSON, any other as YAML. Rules go through
// the same save as the service's own (versioned, signed, with history and a
// ledger entry). Running it again changes nothing once the folder is ready.
//
// recover is the way out when the service refuses to decide because log.db
// or asks.db is damaged (missing, emptied, cut, edited) while the folder
// shows it was in use. It runs the service's own check and sets aside each
// damaged file under a dated name (log.db.damaged-YYYYMMDD-HHMMSS, with its
// -wal and -shm), never deleting one, and records the move in the ledger:
// for log.db as the first entry of a new chain. It does nothing when both
// stores check out. The service then needs a reload (or a restart).

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/engine/engine.hpp"
#include "core/engine/overview.hpp"
#include "core/engine/store_recovery.hpp"
#include "core/foundation/codec.hpp"
#include "core/foundation/ed25519.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/foundation/owner_key.hpp"
#include "core/foundation/signed_doc.hpp"
#include "core/foundation/sqlite.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/random.hpp"
#include "core/platform/run_lock.hpp"
#include "core/platform/user_protect.hpp"
#include "core/policy/rule_set.hpp"
#include "core/policy/rule_set_json.hpp"
#include "core/policy/rule_set_yaml.hpp"
#include "core/policy/signed_rules.hpp"
#include "tools/korva/commands.hpp"

namespace korva {
namespace {

constexpr const char* kLogDbFile = "log.db";
constexpr int kLogBusyTimeoutMs = 5000;
// Low-tier questions that may interrupt the person in a day before the rest
// wait for the brief; the owner changes it with the first real rule set.
constexpr std::uint32_t kFirstInterruptionLimit = 20;

void say(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
}

int fail(const std::string& message) {
  std::fflush(stdout);
  std::fputs(("korva: " + message + "\n").c_str(), stderr);
  return 1;
}

// The rules a fresh data folder starts with: one base layer with a rule per
// action, since the strictest applying rule wins and a catch-all "ask" would
// also catch reading.
RuleSet first_rule_set() {
  Layer base;
  base.kind = LayerKind::Base;
  base.name = "Base";
  for (std::size_t a = 0; a < kActionKindNames.size(); ++a) {
    const auto action = static_cast<ActionKind>(a);
    Rule rule;
    rule.id = "base." + std::string(kActionKindNames[a]);
    rule.action = action;
    rule.mode = action == ActionKind::Read ? Mode::Allow : action == ActionKind::Withdraw ? Mode::Never : Mode::Ask;
    base.rules.push_back(std::move(rule));
  }
  RuleSet rules;
  rules.layers.push_back(std::move(base));
  rules.settings.interruption_limit_per_day = kFirstInterruptionLimit;
  return rules;
}

// Reads the rule set of the --rules file; the reader's error text is
// reported exactly as the reader gives it.
std::expected<RuleSet, std::string> read_rules_file(const std::filesystem::path& file) {
  auto text = read_file_text(file);
  if (!text) return std::unexpected("cannot read " + file.string() + ": " + text.error().text());
  if (file.extension() == ".json") {
    auto rules = rule_set_from_json_text(*text);
    if (!rules) return std::unexpected(file.string() + ": " + rules.error().text());
    return std::move(*rules);
  }
  auto rules = rule_set_deserialize_yaml(*text);
  if (!rules) return std::unexpected(file.string() + ": " + rules.error());
  return std::move(*rules);
}

// One set-up of a folder at a time: two that both found no owner.key would
// each make one, and the rules the first signed would end beside the
// second's key. Another set-up is waited for briefly.
std::expected<FileLock, std::string> take_setup_lock(const std::filesystem::path& dir) {
  auto lock = lock_file_within(dir / kSetupLockName, kSetupWait);
  if (lock) return std::move(*lock);
  if (lock.error().busy) {
    return std::unexpected("another set-up of the data folder " + dir.string() +
                           " is running (korva init, start or recover); try again once it has ended");
  }
  return std::unexpected(lock.error().text);
}

bool path_taken(const std::filesystem::path& path) {
  std::error_code ec;
  // symlink_status: a dangling link still occupies the name.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// The owner key of the folder, created when there is none. An owner.key that
// is there but unusable is never replaced: it may be the only copy of the
// owner's key, damaged or not.
std::expected<OwnerKey, std::string> prepare_owner_key(const std::filesystem::path& dir) {
  const std::filesystem::path key_path = dir / kOwnerKeyFile;
  std::optional<OwnerKey> key;
  bool created = false;
  if (path_taken(key_path)) {
    key = load_owner_key(dir);
    if (!key) {
      return std::unexpected(key_path.string() +
                             " is there but is not a usable key (64 hex characters); it was left as it is");
    }
  } else {
    Bytes random = random_bytes(32);
    ed25519::Seed seed{};
    std::copy(random.begin(), random.end(), seed.begin());
    std::string seed_hex = hex_lower(random);
    OPENSSL_cleanse(random.data(), random.size());
    auto written = write_secret_file_atomic(key_path, seed_hex);
    OPENSSL_cleanse(seed_hex.data(), seed_hex.size());
    if (!written) {
      OPENSSL_cleanse(seed.data(), seed.size());
      return std::unexpected("cannot write " + key_path.string() + ": " + written.error().text());
    }
    key.emplace(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    created = true;
  }

  // The service trusts rules signed by the key in owner.pub, so it must be
  // the public half of owner.key.
  const std::string pub = key->public_key_hex();
  const auto stored_pub = read_owner_pub(dir);
  if (!stored_pub || *stored_pub != pub) {
    const std::filesystem::path pub_path = dir / kOwnerPubFile;
    if (auto ok = write_file_atomic(pub_path, pub); !ok) {
      return std::unexpected("cannot write " + pub_path.string() + ": " + ok.error().text());
    }
    if (!created) say(stored_pub ? "owner.pub rewritten to match owner.key" : "owner.pub written from owner.key");
  }
  if (created) say("created the owner key: owner.key and owner.pub (public key " + pub + ")");
  return std::move(*key);
}

// The rules that pass their check against the owner's key, or why the
// current file does not.
struct CurrentRules {
  std::optional<RuleSetPayload> payload;
  std::string problem;  // empty when there is no file at all or it checks out
};

CurrentRules current_rules(const std::filesystem::path& dir, const OwnerKey& key) {
  CurrentRules out;
  const auto doc = read_signed_rules_file(dir);
  if (!doc) {
    if (path_taken(dir / kRulesSignedFile)) out.problem = "it does not read as a signed document";
    return out;
  }
  if (doc->pubkey != key.public_key_hex()) {
    out.problem = "signed by another key";
    return out;
  }
  auto payload = check_signed_rules(*doc);
  if (!payload) {
    out.problem = payload.error().text();
    return out;
  }
  out.payload = std::move(*payload);
  return out;
}

int init(const std::optional<std::filesystem::path>& rules_file) {
  // The file is read before anything is created, so a rule set that does not
  // read leaves the folder exactly as it was.
  std::optional<RuleSet> wanted;
  if (rules_file) {
    auto rules = read_rules_file(*rules_file);
    if (!rules) return fail(rules.error());
    wanted = std::move(*rules);
    wanted->settings.kill_switch = false;  // saving stores it off in any case
  }

  const std::filesystem::path dir = data_dir();
  if (auto foreign = foreign_data_dir_reason(dir)) return fail(*foreign);
  if (auto ok = create_private_dir(dir); !ok) {
    return fail("cannot create the data folder " + dir.string() + ": " + ok.error().message());
  }
  auto setup = take_setup_lock(dir);
  if (!setup) return fail(setup.error());
  // A folder made beforehand keeps the mode it was made with; other
  // accounts must not read what the files say about the person's work.
  if (auto made = make_folder_private(dir); !made) return fail(made.error());
  if (const std::filesystem::path key = user_protect_key_path(); !key.empty()) {
    if (auto made = make_folder_private(key.parent_path()); !made) return fail(made.error());
  }
  say("data folder: " + dir.string());

  auto key = prepare_owner_key(dir);
  if (!key) return fail(key.error());

  CurrentRules current = current_rules(dir, *key);
  if (current.payload) {
    if (!wanted) {
      say("rules in place: version " + std::to_string(current.payload->version));
      say(safe_start_sentence(current.payload->rules));
      return 0;
    }
    if (current.payload->rules == *wanted) {
      say("rules unchanged: version " + std::to_string(current.payload->version) + " already holds them");
      return 0;
    }
  }
  if (!current.problem.empty()) {
    say("the current " + std::string(kRulesSignedFile) + " cannot be used (" + current.problem +
        "); it is replaced by a new version");
  }

  auto log_db = open_log_db(dir / kLogDbFile);
  if (!log_db) return fail("cannot open " + (dir / kLogDbFile).string() + ": " + log_db.error().text());
  // The service may hold log.db open at the same time.
  (void)log_db->set_busy_timeout(kLogBusyTimeoutMs);

  // Without rules in force the service holds none either; the model's
  // defaults stand in for them (origin lock on).
  RuleSet live = current.payload ? current.payload->rules : RuleSet{};
  const bool first = !wanted;
  RuleSet rules = first ? first_rule_set() : std::move(*wanted);
  const std::string summary = safe_start_sentence(rules);
  auto version = save_rules(RulesSaveContext{live, &*key, dir, *log_db}, std::move(rules), unix_now());
  if (!version) return fail("saving the rules failed: " + version.error().text());

  if (first) {
    say("saved rules version " + std::to_string(*version));
  } else {
    say("saved rules version " + std::to_string(*version) + " from " + rules_file->string());
  }
  say(summary);
  return 0;
}

int recover() {
  const std::filesystem::path dir = data_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return fail("no data folder at " + dir.string());
  auto setup = take_setup_lock(dir);
  if (!setup) return fail(setup.error());
  say("data folder: " + dir.string());
  auto done = recover_damaged_stores(dir, unix_now());
  if (!done) return fail(done.error());
  if (done->empty()) {
    say(std::string(kLogDbFileName) + " and " + std::string(kAsksDbFile) + " check out; nothing was moved");
    return 0;
  }
  for (const StoreRecovery& step : *done) {
    say(step.fault.file + " was damaged: " + step.fault.fault);
    if (step.moved.empty()) say("  there was nothing left to move aside");
    for (const MovedFile& file : step.moved) say("  moved " + file.from + " to " + file.to);
    if (step.fault.file == kLogDbFileName) {
      say("  started a new ledger; its first entry (" + std::to_string(step.entry_seq) + ") records the move");
    } else {
      say("  the ledger records the move in entry " + std::to_string(step.entry_seq) +
          "; the service starts an empty " + step.fault.file);
    }
  }
  say("reload the service (or restart it) to decide again");
  return 0;
}

}  // namespace

int prepare_data_folder(const std::optional<std::filesystem::path>& rules_file) {
  // What the preparation makes (the databases SQLite creates, the folder's
  // files) is private whatever umask the tool was started with.
  const mode_t before = ::umask(077);
  const int status = init(rules_file);
  ::umask(before);
  return status;
}

int init_command(std::span<const std::string_view> args) {
  std::optional<std::filesystem::path> rules_file;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--rules" && i + 1 < args.size() && !rules_file) {
      rules_file = std::string(args[++i]);
    } else if (arg.starts_with("--rules=") && arg.size() > 8 && !rules_file) {
      rules_file = std::string(arg.substr(8));
    } else {
      std::fputs("usage: korva init [--rules FILE] [--home DIR]\n", stderr);
      return 2;
    }
  }
  return prepare_data_folder(rules_file);
}

int recover_command(std::span<const std::string_view> args) {
  if (!args.empty()) {
    std::fputs("usage: korva recover [--home DIR]\n", stderr);
    return 2;
  }
  return recover();
}

}  // namespace korva
