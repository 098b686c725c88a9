#include "tools/korva/commands.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/foundation/codec.hpp"
#include "core/foundation/json.hpp"
#include "core/foundation/json_read.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/random.hpp"
#include "tools/korva/mcp_message.hpp"
#include "tools/korva/hook_token.hpp"
#include "tools/korva/service_client.hpp"

extern char** environ;

namespace korva {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kUsage =
    "usage: korva mcp-guard [--home DIR] --client NAME --server NAME -- COMMAND [ARGS...]\n";
// The longest agent id the service accepts from an MCP caller.
constexpr std::size_t kMaxAgentIdBytes = 64;
// What the service looks at of a tool's reply; more would only cost time.
constexpr std::size_t kMaxReportedChars = 1'000'000;
// Arguments this long are not sent a second time with the result: the
// service classifies an MCP result by the tool's name alone.
constexpr std::size_t kMaxReportedArgumentBytes = std::size_t{1} << 20;
constexpr std::chrono::milliseconds kServiceDeadline = 5s;
// Once the server has ended, how long its last lines may take to arrive
// (a program it started may hold its output open).
constexpr int kDrainAfterExitMs = 2000;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr int kForwardedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2};

void note(std::string_view reason) {
  std::string line = "korva mcp-guard: ";
  line += reason;
  line += '\n';
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lines of the stdio transport from one descriptor. A line that grows past
// the bound is dropped as it arrives, so memory stays bounded whatever the
// other side sends.
class LineReader {
 public:
  enum class Got { Line, Overlong, End };

  explicit LineReader(int fd) : fd_(fd) {}

  // `ended` tells whether the line came with its line break (a last line
  // without one is still a line, and is looked at like any other).
  Got next(std::string& line, bool& ended) {
    while (true) {
      const std::size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        const bool dropped = discarding_;
        if (!dropped) line.assign(buf_, start_, nl - start_);
        start_ = nl + 1;
        scan_ = start_;
        discarding_ = false;
        if (start_ == buf_.size()) {
          buf_.clear();
          start_ = scan_ = 0;
        }
        ended = true;
        if (dropped) return Got::Overlong;
        if (line.size() > mcp::kMaxLineBytes) return Got::Overlong;
        return Got::Line;
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ > mcp::kMaxLineBytes) {
        discarding_ = true;
        buf_.clear();
        start_ = scan_ = 0;
      }
      if (eof_) {
        ended = false;
        if (discarding_) {
          discarding_ = false;
          return Got::Overlong;
        }
        if (start_ < buf_.size()) {
          line.assign(buf_, start_);
          buf_.clear();
          start_ = scan_ = 0;
          return Got::Line;
        }
        return Got::End;
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        scan_ -= start_;
        start_ = 0;
      }
      const std::size_t old = buf_.size();
      buf_.resize(old + kReadChunk);
      ssize_t n = 0;
      do {
        n = ::read(fd_, buf_.data() + old, kReadChunk);
      } while (n < 0 && errno == EINTR);
      buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n <= 0) eof_ = true;
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t start_ = 0;  // where the current line begins in buf_
  std::size_t scan_ = 0;   // how far buf_ is known to hold no line break
  bool discarding_ = false;
  bool eof_ = false;
};

// A call the service allowed and the server has not answered yet.
struct Pending {
  Json id;
  std::string tool_name;
  Json arguments;
  std::string tool_use_id;
};

struct Verdict {
  enum class Kind { Allow, Stop, Fail };
  Kind kind = Kind::Fail;
  std::string text;  // Stop: the service's message; Fail: the reason
};

std::string fail_text(std::string_view reason) {
  return "Korva could not check this tool call, so it did NOT run: " + std::string(reason) + ".";
}

class Guard {
 public:
  Guard(std::filesystem::path home, std::string agent, std::string label)
      : home_(std::move(home)), agent_(std::move(agent)), label_(std::move(label)) {
    id_prefix_ = "mcpguard-" + hex_lower(random_bytes(6)) + "-";
    session_ = "mcp-guard:" + label_;
  }

  void start(int child_in, int child_out, pid_t child, int done_fd) {
    child_in_ = child_in;
    child_out_ = child_out;
    child_ = child;
    done_fd_ = done_fd;
    std::thread([this] { client_to_server(); }).detach();
    std::thread([this] { server_to_client(); }).detach();
  }

  // Answers the calls still open when the server is gone for good.
  void abandon_open_calls() {
    std::map<std::string, Pending> open;
    {
      std::lock_guard lock(mu_);
      server_gone_ = true;
      open.swap(pending_);
      posts_ += static_cast<int>(open.size());
    }
    for (auto& [key, call] : open) {
      to_client(mcp::tool_error_line(call.id, "The tool's server ended before it answered this call."));
      report_result(call, true, "");
      finish_post();
    }
  }

 private:
  // ---- The client's side --------------------------------------------------
  void client_to_server() {
    LineReader in(STDIN_FILENO);
    std::string line;
    bool ended = false;
    while (true) {
      const LineReader::Got got = in.next(line, ended);
      if (got == LineReader::Got::End) break;
      if (got == LineReader::Got::Overlong) {
        to_client(mcp::overlong_reply());
        note("refused a message from the client longer than 16 MiB");
        continue;
      }
      mcp::ClientLine sorted = mcp::read_client_line(line);
      switch (sorted.kind) {
        case mcp::ClientLine::Kind::Forward:
          (void)to_server(line, ended);
          break;
        case mcp::ClientLine::Kind::Refuse:
          if (!sorted.reply.empty()) to_client(sorted.reply);
          note("refused " + sorted.reason);
          break;
        case mcp::ClientLine::Kind::Call:
          handle_call(sorted.call, line, ended);
          break;
      }
    }
    // The client is done: the server sees its input end and may finish.
    ::close(child_in_);
  }

  void handle_call(const mcp::ToolCall& call, const std::string& line, bool ended) {
    {
      // A reply the client has already seen is reported before the next
      // decision, so what it read counts for this one.
      std::unique_lock lock(mu_);
      posts_done_.wait(lock, [this] { return posts_ == 0; });
      if (call.id && pending_.contains(call.id_key)) {
        lock.unlock();
        to_client(mcp::tool_error_line(*call.id, fail_text("another call with the same id is still running")));
        note("refused a tool call whose id is already in use");
        return;
      }
      if (server_gone_) {
        lock.unlock();
        if (call.id) to_client(mcp::tool_error_line(*call.id, "The tool's server has ended; the call did NOT run."));
        return;
      }
    }
    const std::string tool_name = mcp::guarded_tool_name(label_, call.tool);
    const std::string tool_use_id = id_prefix_ + std::to_string(++calls_);
    const Verdict verdict = decide(tool_name, call.arguments, tool_use_id);
    if (verdict.kind == Verdict::Kind::Stop) {
      if (call.id) to_client(mcp::tool_error_line(*call.id, verdict.text));
      return;
    }
    if (verdict.kind == Verdict::Kind::Fail) {
      note(verdict.text);
      if (call.id) to_client(mcp::tool_error_line(*call.id, fail_text(verdict.text)));
      return;
    }
    if (call.id) {
      std::lock_guard lock(mu_);
      pending_.emplace(call.id_key, Pending{*call.id, tool_name, call.arguments, tool_use_id});
    }
    if (!to_server(line, ended) && call.id) {
      bool was_open = false;
      {
        std::lock_guard lock(mu_);
        was_open = pending_.erase(call.id_key) > 0;
      }
      if (was_open) to_client(mcp::tool_error_line(*call.id, "The tool's server is not running; the call did NOT run."));
    }
  }

  Verdict decide(const std::string& tool_name, const Json& arguments, const std::string& tool_use_id) {
    const std::optional<std::string> token = read_hook_token(home_, agent_);
    if (!token) return {Verdict::Kind::Fail, "there is no usable agent token for " + agent_ + " (run korva protect-all)"};
    auto port = read_service_port(home_);
    if (!port) return {Verdict::Kind::Fail, port.error()};
    Json body = Json::object();
    body.set("connector", "mcp");
    body.set("agent", agent_);
    body.set("session_id", session_);
    body.set("hook_event_name", "PreToolUse");
    body.set("tool_name", tool_name);
    body.set("tool_input", arguments);
    body.set("tool_use_id", tool_use_id);
    auto answer = service_call(*port, "POST", "/v1/hook/pre", *token, json_compact(body),
                               std::chrono::steady_clock::now() + kServiceDeadline);
    if (!answer) return {Verdict::Kind::Fail, answer.error()};
    if (answer->status == 401) {
      return {Verdict::Kind::Fail, "the Korva service does not accept the agent token of " + agent_};
    }
    if (answer->status == 403) {
      return {Verdict::Kind::Fail, "the Korva service says the agent token of " + agent_ + " is another agent's"};
    }
    if (answer->status != 200) {
      return {Verdict::Kind::Fail, "the Korva service answered with status " + std::to_string(answer->status)};
    }
    auto reply = parse_json(answer->body);
    const Json* outcome = reply && reply->is_object() ? reply->find("outcome") : nullptr;
    if (!outcome || !outcome->is_string()) return {Verdict::Kind::Fail, "the Korva service's answer could not be read"};
    const std::string& kind = outcome->as_string();
    if (kind == "allow") return {Verdict::Kind::Allow, ""};
    if (kind == "deny" || kind == "ask" || kind == "pending") {
      std::string text(json_str_ref(*reply, "message_en"));
      if (text.empty()) text = "Korva stopped this tool call. The action did NOT run.";
      return {Verdict::Kind::Stop, std::move(text)};
    }
    return {Verdict::Kind::Fail, "the Korva service's answer could not be read"};
  }

  // ---- The server's side --------------------------------------------------
  void server_to_client() {
    LineReader out(child_out_);
    std::string line;
    bool ended = false;
    while (true) {
      const LineReader::Got got = out.next(line, ended);
      if (got == LineReader::Got::End) break;
      if (got == LineReader::Got::Overlong) {
        to_client(mcp::rpc_error_line(std::nullopt, mcp::kInvalidRequest,
                                      "Internal error: the tool's server sent a message longer than 16 MiB; Korva "
                                      "dropped it"));
        note("dropped a message from the server longer than 16 MiB");
        continue;
      }
      std::optional<Pending> answered;
      mcp::ServerReply reply;
      bool waiting = false;
      {
        std::lock_guard lock(mu_);
        waiting = !pending_.empty();
      }
      std::optional<mcp::ServerReply> read = waiting ? mcp::read_server_reply(line) : std::nullopt;
      if (read) {
        std::lock_guard lock(mu_);
        if (auto it = pending_.find(read->id_key); it != pending_.end()) {
          answered = std::move(it->second);
          pending_.erase(it);
          reply = std::move(*read);
          ++posts_;
        }
      }
      if (ended) line += '\n';
      to_client_raw(line);
      if (answered) {
        report_result(*answered, reply.failed, reply.text);
        finish_post();
      }
    }
    abandon_open_calls();
    const std::uint64_t one = 1;
    (void)!::write(done_fd_, &one, sizeof one);
  }

  // Tells the service what the agent has just read, and whether the call
  // failed (which releases what it reserved).
  void report_result(const Pending& call, bool failed, std::string_view text) {
    const std::optional<std::string> token = read_hook_token(home_, agent_);
    auto port = read_service_port(home_);
    std::string problem;
    if (!token) {
      problem = "there is no usable agent token for " + agent_;
    } else if (!port) {
      problem = port.error();
    } else {
      Json body = Json::object();
      body.set("connector", "mcp");
      body.set("agent", agent_);
      body.set("session_id", session_);
      body.set("hook_event_name", failed ? "PostToolUseFailure" : "PostToolUse");
      body.set("tool_name", call.tool_name);
      const bool small = json_compact(call.arguments).size() <= kMaxReportedArgumentBytes;
      body.set("tool_input", small ? call.arguments : Json::object());
      body.set("tool_response", mcp::first_chars(text, kMaxReportedChars));
      body.set("tool_use_id", call.tool_use_id);
      auto answer = service_call(*port, "POST", "/v1/hook/post", *token, json_compact(body),
                                 std::chrono::steady_clock::now() + kServiceDeadline);
      if (!answer) {
        problem = answer.error();
      } else if (answer->status != 200) {
        problem = "the Korva service answered with status " + std::to_string(answer->status);
      }
    }
    if (!problem.empty()) note("the result of a tool call was not recorded: " + problem);
  }

  void finish_post() {
    {
      std::lock_guard lock(mu_);
      --posts_;
    }
    posts_done_.notify_all();
  }

  // ---- Writing ------------------------------------------------------------
  bool to_server(const std::string& line, bool ended) {
    if (!write_all(child_in_, line)) return false;
    return !ended || write_all(child_in_, "\n");
  }

  void to_client(std::string line) {
    line += '\n';
    to_client_raw(line);
  }

  void to_client_raw(std::string_view bytes) {
    std::lock_guard lock(out_mu_);
    if (client_gone_) return;
    if (!write_all(STDOUT_FILENO, bytes)) {
      // Nobody reads the server's answers any more: let it end too.
      client_gone_ = true;
      ::kill(child_, SIGTERM);
    }
  }

  std::filesystem::path home_;
  std::string agent_;
  std::string label_;
  std::string session_;
  std::string id_prefix_;
  std::uint64_t calls_ = 0;  // client thread only
  int child_in_ = -1;
  int child_out_ = -1;
  pid_t child_ = -1;
  int done_fd_ = -1;

  std::mutex out_mu_;
  bool client_gone_ = false;

  std::mutex mu_;
  std::condition_variable posts_done_;
  std::map<std::string, Pending> pending_;
  int posts_ = 0;  // replies handed to the client whose report is not done
  bool server_gone_ = false;
};

bool is_client_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-' || c == ':';
}

// The client's name makes the agent id the service checks the token
// against, so it keeps to the bytes the service accepts there.
bool usable_client(std::string_view client) {
  if (client.empty() || client.size() + 4 > kMaxAgentIdBytes) return false;
  for (char c : client) {
    if (!is_client_byte(c)) return false;
  }
  return true;
}

bool usable_server(std::string_view server) {
  if (server.empty() || !is_valid_utf8(server)) return false;
  for (char c : server) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return false;
  }
  return true;
}

int usage() {
  (void)!::write(STDERR_FILENO, kUsage.data(), kUsage.size());
  return 2;
}

// The server's environment is the guard's, less every variable that may
// carry one of Korva's tokens: the server must not be able to speak to the
// service as anyone.
std::vector<std::string> server_environment() {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view e(*entry);
    const std::string_view name = e.substr(0, e.find('='));
    if (name.starts_with("KORVA_") && name.find("TOKEN") != std::string_view::npos) continue;
    out.emplace_back(e);
  }
  return out;
}

int exit_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return 1;
}

}  // namespace

int mcp_guard_command(std::span<const std::string_view> args) {
  std::optional<std::string> home;
  std::optional<std::string> client;
  std::optional<std::string> server;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") break;
    if ((arg == "--client" || arg == "--server" || arg == "--home") && i + 1 < args.size()) {
      std::optional<std::string>& slot = arg == "--client" ? client : arg == "--server" ? server : home;
      if (slot) return usage();
      slot = std::string(args[++i]);
      continue;
    }
    return usage();
  }
  if (!client || !server || i + 1 >= args.size()) return usage();
  if (!usable_client(*client)) {
    note("the client name may hold only ASCII letters, digits, '.', '_', '-' and ':' (at most 60 bytes)");
    return 2;
  }
  if (!usable_server(*server)) {
    note("the server name must be UTF-8 text without control characters");
    return 2;
  }
  std::vector<std::string> command;
  for (std::size_t k = i + 1; k < args.size(); ++k) command.emplace_back(args[k]);

  // Signals reach this process only through the signal descriptor, so each
  // is forwarded once, on the main thread; the relay threads never see one.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kForwardedSignals) sigaddset(&handled, sig);
  sigaddset(&handled, SIGCHLD);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC);
  const int done = ::eventfd(0, EFD_CLOEXEC);
  int to_child[2] = {-1, -1};
  int from_child[2] = {-1, -1};
  if (signals < 0 || done < 0 || ::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    note(std::string("cannot prepare the relay: ") + std::strerror(errno));
    return 1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults = handled;
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> environment = server_environment();
  std::vector<char*> envp;
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = ::posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) {
    note("cannot start the server " + command[0] + ": " + std::strerror(spawned));
    return 127;
  }
  ::close(to_child[0]);
  ::close(from_child[1]);

  std::string agent = "mcp:" + *client;
  Guard guard(home ? std::filesystem::path(*home) : data_dir(), std::move(agent), mcp::server_label(*server));
  guard.start(to_child[1], from_child[0], child, done);

  std::optional<int> status;
  bool drained = false;
  while (!(status && drained)) {
    pollfd fds[2] = {{signals, POLLIN, 0}, {done, POLLIN, 0}};
    const int n = ::poll(fds, 2, status ? kDrainAfterExitMs : -1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;  // the server has ended; its output did not
    if ((fds[1].revents & POLLIN) && !drained) {
      std::uint64_t count = 0;
      (void)!::read(done, &count, sizeof count);
      drained = true;
      // The server has stopped talking: it is asked to end as well.
      if (!status) ::kill(child, SIGTERM);
    }
    if (!(fds[0].revents & POLLIN)) continue;
    signalfd_siginfo info{};
    if (::read(signals, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    if (info.ssi_signo != SIGCHLD) {
      if (!status) ::kill(child, static_cast<int>(info.ssi_signo));
      continue;
    }
    int wstatus = 0;
    if (!status && ::waitpid(child, &wstatus, WNOHANG) == child) status = exit_status(wstatus);
  }
  if (!drained) guard.abandon_open_calls();
  std::fflush(stdout);
  std::fflush(stderr);
  // The relay threads may still wait on a descriptor; nothing of theirs
  // needs to run once the answers above are written.
  ::_exit(*status);
}

}  // namespace korva
