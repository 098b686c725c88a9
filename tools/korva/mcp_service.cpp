/*
 * Looks up the service's port and an agent's token on disk, and carries one HTTP request to the
 * loopback service and back. service_port and agent_token are independent lookups that re-read
 * their file on each call; their results are what post_json needs as arguments. post_json turns
 * its deadline into one fixed end time and hands it to each wait, so connecting, sending and
 * receiving draw on the same budget. Descriptors are owned by a small class that closes them on
 * every return path, and nothing is kept between calls.
 */
#include "tools/korva/mcp_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/foundation/files.hpp"
#include "core/foundation/json_read.hpp"

namespace korva::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Compared with the declared Content-Length as soon as the head is read, so a larger reply is
// refused before its body is waited for.
constexpr std::size_t kMaxReplyBytes = std::size_t{1} << 20;
// Checked only while the blank line after the head is still missing, so the buffer can pass it by
// up to one chunk.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

// The bytes a token file's name keeps. Any other byte becomes '_', the slash included:
// "mcp:cursor" gives "mcp_cursor".
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Owns one descriptor, with a negative number standing for none. It cannot be copied, since two
// owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Milliseconds left until the deadline, at least 0.
int left_ms(Clock::time_point end) {
  // The cast drops fractions, so 0.4 ms left counts as 0 and poll only looks without waiting.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// False for a timeout as well as for a poll error. After a signal the time left is worked out
// anew, so signals cannot stretch the deadline. True can also mean an error or a hang-up on the
// socket, so callers learn the outcome from SO_ERROR or by repeating the call.
bool wait_for(int fd, short events, Clock::time_point end) {
  while (true) {
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, left_ms(end));
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The status and the Content-Length of a reply's head; none when the head
// does not read.
struct Head {
  int status = 0;
  std::size_t length = 0;
};

// Expects the head without its closing blank line. In "HTTP/1.1 200 OK" the nine bytes of the
// version come first, so the status is bytes 9 to 11, and all three must be consumed by the
// number.
std::optional<Head> read_head(std::string_view head) {
  if (!head.starts_with("HTTP/1.1 ") && !head.starts_with("HTTP/1.0 ")) return std::nullopt;
  if (head.size() < 12) return std::nullopt;
  Head out;
  auto [p, ec] = std::from_chars(head.data() + 9, head.data() + 12, out.status);
  if (ec != std::errc() || p != head.data() + 12) return std::nullopt;
  bool have_length = false;
  std::size_t at = head.find("\r\n");
  // `at` is the line break before a field. The last field has none after it, so `end` becomes npos
  // there and ends the loop.
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view field = head.substr(start, end == std::string_view::npos ? head.npos : end - start);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos && lower_ascii(field.substr(0, colon)) == "content-length") {
      std::string_view value = field.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      std::size_t length = 0;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), length);
      // The number must fill the whole value: "12abc", an empty value and one too large for size_t
      // all fail.
      if (ec2 != std::errc() || q != value.data() + value.size() || value.empty()) return std::nullopt;
      // A repeated length is accepted only when it agrees: 5 and 5 pass, 5 and 6 do not.
      if (have_length && length != out.length) return std::nullopt;
      out.length = length;
      have_length = true;
    }
    at = end;
  }
  // The service states the length of every reply.
  if (!have_length) return std::nullopt;
  return out;
}

}  // namespace

std::expected<std::uint16_t, std::string> service_port(const std::filesystem::path& data_dir) {
  auto text = read_file_text(data_dir / "daemon.json");
  if (!text) return std::unexpected("the Korva service is not running (no daemon.json)");
  auto parsed = parse_json(*text);
  const Json* port = parsed && parsed->is_object() ? parsed->find("port") : nullptr;
  // The range is checked before the cast to 16 bits, where 65536 would wrap to 0.
  if (!port || port->type() != Json::Type::Uint || port->as_uint() == 0 || port->as_uint() > 65535) {
    return std::unexpected("the Korva service's daemon.json names no port");
  }
  return static_cast<std::uint16_t>(port->as_uint());
}

std::optional<std::string> agent_token(const std::filesystem::path& data_dir, std::string_view agent_id) {
  std::string name;
  for (char c : agent_id) name += is_name_byte(c) ? c : '_';
  // An empty id gives "_", "." gives "_." and ".." gives "_..", so the name is neither empty nor a
  // step to another folder.
  if (name.empty() || name == "." || name == "..") name.insert(name.begin(), '_');
  const std::filesystem::path path = data_dir / "hook-tokens" / (name + ".token");
  // O_NOFOLLOW refuses a symbolic link as the file itself. The checks below use the open
  // descriptor, so the file that is checked is the one that is read.
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (raw < 0) return std::nullopt;
  Fd fd(raw);
  struct stat st {};
  // The mask 077 covers group and others: 0600 and 0400 pass, 0640 does not. A token followed by a
  // line break is 65 bytes long and fails too.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != 64) {
    return std::nullopt;
  }
  std::string token(64, '\0');
  std::size_t got = 0;
  while (got < token.size()) {
    const ssize_t n = ::read(fd.get(), token.data() + got, token.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (!is_lower_hex64(token)) return std::nullopt;
  return token;
}

std::expected<HttpAnswer, std::string> post_json(std::uint16_t port, std::string_view path, std::string_view token,
                                                 std::string_view body, std::chrono::milliseconds deadline) {
  const Clock::time_point end = Clock::now() + deadline;
  // Non-blocking, so connect, send and recv return at once and waiting happens only in wait_for,
  // under the deadline.
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return std::unexpected(std::string("cannot open a socket: ") + std::strerror(errno));
  const int one = 1;
  (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return std::unexpected("the Korva service is not running (cannot connect)");
    if (!wait_for(fd.get(), POLLOUT, end)) return std::unexpected("the Korva service did not answer in time");
    int err = 0;
    socklen_t len = sizeof err;
    // A socket becomes writable when connecting has ended either way; SO_ERROR tells success from
    // refusal.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return std::unexpected("the Korva service is not running (cannot connect)");
    }
  }

  // The path and the token go into the head as they come, so neither may hold a line break.
  std::string request = "POST ";
  request += path;
  request += " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nConnection: close\r\nx-korva-token: ";
  request += token;
  request += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // With MSG_NOSIGNAL a closed connection shows up as an error here instead of a SIGPIPE that
    // would end the process.
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd.get(), POLLOUT, end)) return std::unexpected("the Korva service did not answer in time");
      continue;
    }
    return std::unexpected("the connection to the Korva service broke");
  }

  std::string reply;
  std::optional<Head> head;
  std::size_t body_at = 0;
  char chunk[16384];
  while (true) {
    // Tested before each recv, so a reply that is already whole, even one with length 0, does not
    // wait for more bytes.
    if (head && reply.size() >= body_at + head->length) break;
    const ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(fd.get(), POLLIN, end)) return std::unexpected("the Korva service did not answer in time");
      continue;
    }
    // A close before the declared length is reached is a failure; a shortened body is not handed
    // on.
    if (n <= 0) return std::unexpected("the Korva service closed the connection before it answered");
    reply.append(chunk, static_cast<std::size_t>(n));
    if (!head) {
      // The whole buffer is searched each time, so a blank line split between two chunks is still
      // found.
      const std::size_t blank = reply.find("\r\n\r\n");
      if (blank == std::string::npos) {
        if (reply.size() > kMaxHeaderBytes) return std::unexpected("the Korva service's answer could not be read");
        continue;
      }
      head = read_head(std::string_view(reply).substr(0, blank));
      if (!head || head->length > kMaxReplyBytes) return std::unexpected("the Korva service's answer could not be read");
      body_at = blank + 4;
    }
  }
  // Bytes past the declared length are cut off. Any status is returned as an answer, and judging
  // it is left to the caller.
  return HttpAnswer{head->status, reply.substr(body_at, head->length)};
}

}  // namespace korva::mcp
