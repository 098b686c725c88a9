#include "korvad/startup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <expected>
#include <optional>

#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/set_aside.hpp"
#include "core/foundation/shared_helpers.hpp"
#include "core/platform/clock.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/file_lock.hpp"
#include "core/platform/run_lock.hpp"
#include "core/platform/token_file.hpp"
#include "core/platform/user_protect.hpp"
#include "korvad/crash_hook.hpp"
#include "korvad/housekeeping.hpp"
#include "korvad/http_server.hpp"
#include "korvad/request_loop.hpp"
#include "korvad/routes/reload.hpp"
#include "korvad/service_context.hpp"
#include "korvad/service_helpers.hpp"
#include "korvad/settings_check.hpp"

namespace korva {
namespace {

// Descriptors enough for the API's connection caps and all the rest.
constexpr rlim_t kWantedDescriptors = 4096;

constexpr std::string_view kDefaultBind = "127.0.0.1";

// Why the tokens could not be prepared, as the line to report.
struct TokenFailure {
  std::string message;
};

std::expected<ServiceTokens, TokenFailure> prepare_tokens(const std::filesystem::path& dir) {
  // Both variables are judged before any file is touched; the owner's is
  // reported when both are wrong.
  auto owner_var = env_token("KORVA_OWNER_TOKEN");
  auto connector_var = env_token("KORVA_CONNECTOR_TOKEN");
  if (!owner_var) return std::unexpected(TokenFailure{"korvad: " + owner_var.error()});
  if (!connector_var) return std::unexpected(TokenFailure{"korvad: " + connector_var.error()});

  ServiceTokens tokens;
  if (*owner_var) {
    tokens.owner = **owner_var;
  } else {
    auto token = load_or_create_token(dir / "daemon.token");
    if (!token) return std::unexpected(TokenFailure{"cannot prepare token: " + token.error().text()});
    tokens.owner = std::move(*token);
  }
  if (*connector_var) {
    tokens.connector = **connector_var;
  } else {
    auto token = load_or_create_token(dir / "connector.token");
    if (!token) return std::unexpected(TokenFailure{"cannot prepare connector token: " + token.error().text()});
    tokens.connector = std::move(*token);
  }
  return tokens;
}

// What the service does meanwhile, for the start-up line.
std::string settings_fallback(std::string_view file) {
  if (file == "relay.json") return "the phone shows as broken until it is moved aside";
  if (file == "team.json") return "the team hub is not started";
  if (file == "vault.json") return "the broker stores and uses no key until a new vault is started";
  if (file == "crypto.json") return "no exchange order passes until it reads";
  if (file == "roots.json") return "the project folders fall back to the agent's own";
  if (file == "effects.json") {
    return "never written over (a file that does not read is set aside whole); the stop button cannot undo the "
           "lasting effects it lists";
  }
  return "it is neither read nor written through until it is mended or moved away";
}

}  // namespace

bool is_loopback_address(std::string_view address) {
  const std::string text(address);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  }
  return false;
}

std::string remote_bind_text(std::string_view address) {
  return "KORVA_BIND=" + std::string(address) +
         " is not a loopback address. The daemon speaks plain HTTP; only listen beyond this device inside a "
         "private network (for example a Docker network with no outside route) or behind an SSH tunnel, and "
         "then set KORVA_ALLOW_REMOTE=1";
}

std::optional<std::uint16_t> parse_port(std::string_view text) { return read_decimal_u16(text); }

std::string daemon_json_text(std::uint32_t pid, std::uint16_t port) {
  return "{\"pid\":" + std::to_string(pid) + ",\"port\":" + std::to_string(port) + "}";
}

int run_service() {
  const std::filesystem::path dir = data_dir();

  // 1. One service per data folder. Nothing is written before the lock is
  // held, so a second copy leaves the first one's files alone.
  auto lock = acquire_run_lock(dir, kRunLockName);
  if (!lock) {
    say_line(dir, "korvad: " + lock.error());
    return 3;
  }

  // The folders and files are the person's alone, whatever their modes were
  // before; a folder of another account is not used at all.
  if (auto made = make_folder_private(dir); !made) {
    std::fprintf(stderr, "korvad: %s\n", made.error().c_str());
    return 1;
  }
  if (const std::filesystem::path key = user_protect_key_path(); !key.empty()) {
    if (auto made = make_folder_private(key.parent_path()); !made) {
      say_line(dir, "korvad: " + made.error());
      return 1;
    }
  }
  // Damage a guarded read meets from here on is named in korvad.log too.
  set_file_damage_log_folder(dir);

  // 2. A fatal error from here on leaves a crash record.
  install_panic_hook(dir);

  // 3. The listen address.
  const std::string bind = env_var_opt("KORVA_BIND").value_or(std::string(kDefaultBind));
  if (!is_loopback_address(bind) && !env_flag_on(env_var_opt("KORVA_ALLOW_REMOTE"))) {
    say_line(dir, "korvad: " + remote_bind_text(bind));
    return 1;
  }

  // The files made on a first start (tokens, stores) are made while no
  // korva init, start or recover changes the folder; one that takes long
  // is waited for, and then the service starts all the same.
  std::optional<FileLock> setup;
  if (auto taken = lock_file_within(dir / kSetupLockName, kSetupWait)) {
    setup = std::move(*taken);
  } else {
    say_line(dir, "korvad: starting without the set-up lock: " + taken.error().text);
  }

  // 4. The owner and connector tokens.
  auto tokens = prepare_tokens(dir);
  if (!tokens) {
    say_line(dir, tokens.error().message);
    return 1;
  }

  // Settings files that do not read are named before anything reads them;
  // each is left as found and its subsystem runs in its safe default.
  std::vector<StoreFault> settings_damage = check_settings_files(dir);
  for (const StoreFault& fault : settings_damage) {
    say_line(dir, "korvad: damaged: " + fault.file + ": " + fault.fault + "; " + fault.file +
                      " is kept as it is and " + settings_fallback(fault.file));
  }

  // 5. The decision engine. Rules that do not check out are no reason to
  // stop: the service runs and denies every decision until they are fixed
  // and reloaded.
  // A damaged ledger or asks store is no reason to stop either: the service
  // runs, denies, and says which file is damaged until the person moves it
  // aside.
  EngineHandle engine;
  std::optional<StoreFault> damaged_store;
  if (auto opened = engine_open_handle(dir)) {
    engine = std::move(*opened);
  } else {
    say_line(dir, engine_open_failure_line(opened.error()));
    if (opened.error().kind() == EngineOpenError::Kind::Damaged) {
      damaged_store = StoreFault{opened.error().file(), opened.error().detail()};
    }
  }

  setup.reset();

  // What agents read is stored on a thread of its own; without it (lineage.db
  // will not open a second time) the main thread stores it as it comes.
  std::shared_ptr<LineageWriter> lineage_writer;
  if (auto started = LineageWriter::start(
          dir, [dir](const std::string& error) { say_line(dir, "korvad: lineage: " + error); })) {
    lineage_writer = std::move(*started);
  }

  // 6. The listener.
  const std::uint16_t requested_port = parse_port(env_var_opt("KORVA_PORT").value_or("")).value_or(0);
  HttpServer server;
  server.set_gate([writer = lineage_writer](IncomingRequest& request) {
    prepare_request(request);
    if (writer) hold_for_lineage(*writer, request);
  });
  // Every connection costs a descriptor, so the service raises its own
  // limit as far as its connection caps need (and as the hard limit lets
  // it); the server sizes its caps on what it got.
  if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kWantedDescriptors) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
  }
  auto port = server.bind(bind, requested_port);
  if (!port) {
    say_line(dir, "cannot bind " + bind + ":" + std::to_string(requested_port) + ": " + port.error());
    return 1;
  }
  server.start();

  // 7. daemon.json names the port the desktop application connects to. It
  // is replaced whole, so a reader never sees half of it.
  ServiceContext context;
  context.data_dir = dir;
  context.tokens = std::move(*tokens);
  context.pid = static_cast<std::uint32_t>(::getpid());
  context.engine = std::move(engine);
  if (context.engine) context.engine->effects.cancel_providers = context.cancel_providers;
  context.damaged_store = std::move(damaged_store);
  context.settings_damage = std::move(settings_damage);
  context.lineage_writer = lineage_writer;
  (void)create_private_dir(dir);
  // A link, pipe or folder at daemon.json is kept as found, beside the
  // fresh one.
  if (names_file(context.settings_damage, "daemon.json")) (void)set_aside_damaged(dir / "daemon.json");
  if (auto written = write_file_atomic(dir / "daemon.json", daemon_json_text(context.pid, *port)); !written) {
    say_line(dir, "cannot write state file: " + written.error().text());
    return 1;
  }

  // The one line a person who started the service by hand sees, also kept
  // in korvad.log.
  say_line(dir, "korvad: listening on " + bind + ":" + std::to_string(*port) + " for the data folder " + dir.string());

  // 8. Uptime counts from here.
  context.start_instant = std::chrono::steady_clock::now();

  // 9-12. The background subsystems.
  start_relay_unpair(dir, context.engine ? &context.engine->log : nullptr, unix_now());
  // A settings file that does not read, or is past its limit, is never
  // read by its subsystem: a huge relay.json or team.json would otherwise
  // hold the request loop while it is parsed.
  if (!names_file(context.settings_damage, "relay.json")) context.background.phone_link = start_phone_link(dir);
  if (!names_file(context.settings_damage, "team.json")) context.background.team_hub = start_team_hub(dir);

  // 13. The start time, then the broker.
  context.start_time = unix_now();
  std::optional<std::uint16_t> broker_port;
  if (auto value = env_var_opt("KORVA_BROKER_PORT")) broker_port = parse_port(*value);
  context.background.broker = start_broker(dir, *port, context.tokens.connector, context.engine.get(),
                                           context.cancel_providers, broker_port, context.settings_damage);

  // 14. Serve until the listener fails or the system asks the service to
  // stop.
  install_stop_handlers();
  Housekeeping housekeeping;
  run_request_loop(server, context, housekeeping);
  // A clean stop leaves effects.json whole and the journal empty.
  if (context.engine) (void)compact_effects_journal(context.engine->effects, context.engine->data_dir);
  if (stop_requested()) {
    // The stores are closed here, on the main thread that owns them; the
    // subsystems' threads (phone link, team hub, broker, connections) hold
    // nothing that must be finished, and are ended with the process rather
    // than waited for.
    if (context.lineage_writer) context.lineage_writer->wait_idle();
    context.engine.reset();
    std::fflush(nullptr);
    ::_exit(0);
  }
  return 0;
}

}  // namespace korva
