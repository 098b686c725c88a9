/*
 * Keeps each agent's hook token in a file under the data folder and gives it back only when the
 * file passes strict checks. Writing, reading and removing all get their path from the same
 * function, so an id leads to the same file each time. Reading reports every failure alike, as no
 * token, while writing and removing hand back the error.
 */
#include "tools/korva/hook_token.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"

namespace korva {
namespace {

// Plain ranges instead of isalnum keep the result free of the locale, and bytes of multi-byte
// UTF-8 characters fall outside them.
bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

bool is_lower_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string hook_token_file_name(std::string_view agent_id) {
  std::string name;
  // 6 is the length of ".token".
  name.reserve(agent_id.size() + 6);
  for (char c : agent_id) name += is_name_byte(c) ? c : '_';
  // "." and ".." are names of folders, and an empty id would give the hidden
  // file ".token" that no agent owns.
  if (name.empty() || name == "." || name == "..") name.insert(name.begin(), '_');
  return name + ".token";
}

std::filesystem::path hook_token_path(const std::filesystem::path& data_dir, std::string_view agent_id) {
  return data_dir / kHookTokenDir / hook_token_file_name(agent_id);
}

std::optional<std::string> read_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id) {
  const std::filesystem::path path = hook_token_path(data_dir, agent_id);
  // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO under this name from
  // hanging the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> token;
  // fstat looks at the opened file, so a swap of the name cannot part the check from the read.
  // Mode 0644 & 077 leaves 044 and is refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
      st.st_size == 64) {
    std::string text(64, '\0');
    std::size_t got = 0;
    // A read may return fewer bytes than asked; an early end leaves got below 64 and gives no
    // token.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == text.size() && is_lower_hex64(text)) token = std::move(text);
  }
  ::close(fd);
  return token;
}

std::expected<void, IoError> write_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id,
                                              std::string_view token) {
  if (auto made = create_private_dir(data_dir); !made) return std::unexpected(IoError(made.error()));
  if (auto made = create_private_dir(data_dir / kHookTokenDir); !made) return std::unexpected(IoError(made.error()));
  return write_secret_file_atomic(hook_token_path(data_dir, agent_id), token);
}

std::expected<void, IoError> remove_hook_token(const std::filesystem::path& data_dir, std::string_view agent_id) {
  std::error_code ec;
  // A missing file makes remove return false without setting ec.
  std::filesystem::remove(hook_token_path(data_dir, agent_id), ec);
  if (ec) return std::unexpected(IoError(ec));
  return {};
}

}  // namespace korva
