#include "core/platform/user_protect.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/foundation/aes_gcm.hpp"
#include "core/foundation/files.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/random.hpp"
#include "core/platform/unique_fd.hpp"

namespace korva {
namespace {

constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kKeySize = kAesGcmKeySize;
// Mixed into every seal with the user id, so a value sealed for another
// purpose or another user never opens here even under the same key bytes.
constexpr std::string_view kLabel = "halvion-korva user-protect v1";

// The key bytes, wiped when they go out of scope.
struct Key {
  std::array<std::uint8_t, kKeySize> bytes{};
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

Bytes additional_data() {
  Bytes aad(kLabel.begin(), kLabel.end());
  aad.push_back(0);
  const std::uint32_t uid = static_cast<std::uint32_t>(::geteuid());
  for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(uid >> shift));
  return aad;
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_exact(int fd, const std::uint8_t* in, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, in + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

enum class KeyState { Loaded, Missing, Unfit };

// Reads the key file into `key`. The file must be a plain file of exactly 32
// bytes that this user owns and nobody else can read or write; anything else
// is unfit and is left exactly as it is.
KeyState load_key(const std::filesystem::path& path, Key& key, std::string& why) {
  // O_NOFOLLOW refuses a symbolic link in the last place; O_NONBLOCK keeps a
  // pipe put there from holding the caller.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) {
    const int err = errno;
    if (err == ENOENT) return KeyState::Missing;
    why = err == ELOOP ? "user key: the key file is a symbolic link" : "user key: " + system_text(err);
    return KeyState::Unfit;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    why = "user key: " + system_text(errno);
    return KeyState::Unfit;
  }
  if (!S_ISREG(st.st_mode)) {
    why = "user key: the key file is not a plain file";
    return KeyState::Unfit;
  }
  if (st.st_uid != ::geteuid()) {
    why = "user key: the key file belongs to another user";
    return KeyState::Unfit;
  }
  if ((st.st_mode & 0066) != 0) {
    why = "user key: the key file is open to other users";
    return KeyState::Unfit;
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    why = "user key: the key file is not 32 bytes";
    return KeyState::Unfit;
  }
  if (!read_exact(fd.get(), key.bytes.data(), kKeySize)) {
    why = "user key: the key file could not be read whole";
    return KeyState::Unfit;
  }
  return KeyState::Loaded;
}

// Makes the key: 32 random bytes go to a private temporary file that is then
// linked to the key's name. A link never replaces an existing file, so when
// two processes make a key at once only one wins and the other uses it, and
// nobody ever sees half a key under the real name.
std::expected<void, std::string> make_key(const std::filesystem::path& path) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = create_private_dir(folder); !made) return std::unexpected("user key: " + made.error().message());
  std::string temp = (folder / (path.filename().string() + ".new-XXXXXX")).string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected("user key: " + system_text(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::unlink(temp.c_str());
    return std::unexpected("user key: " + system_text(err));
  };
  if (::fchmod(fd.get(), 0600) != 0) return fail(errno);
  Bytes fresh = random_bytes(kKeySize);
  const bool written = write_exact(fd.get(), fresh.data(), fresh.size());
  const int write_err = errno;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  if (!written) return fail(write_err);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::link(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    // Someone else made the key first: theirs is the key.
    if (err == EEXIST) return {};
    return std::unexpected("user key: " + system_text(err));
  }
  ::unlink(temp.c_str());
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

std::filesystem::path user_protect_key_path() {
  const std::filesystem::path config = config_home_dir();
  if (config.empty()) return {};
  return config / "halvion-korva" / "user-protect.key";
}

std::expected<Bytes, std::string> UserProtect::protect(std::span<const std::uint8_t> plain) const {
  if (key_path_.empty()) return std::unexpected(std::string("user key: no configuration folder"));
  Key key;
  std::string why;
  KeyState state = load_key(key_path_, key, why);
  if (state == KeyState::Missing) {
    if (auto made = make_key(key_path_); !made) return std::unexpected(made.error());
    state = load_key(key_path_, key, why);
    if (state == KeyState::Missing) return std::unexpected(std::string("user key: the key file vanished"));
  }
  if (state != KeyState::Loaded) return std::unexpected(why);

  const Bytes nonce = random_bytes(kAesGcmNonceSize);
  const Bytes aad = additional_data();
  auto sealed = aes256gcm_seal(key.bytes, std::span<const std::uint8_t, kAesGcmNonceSize>(nonce.data(), nonce.size()),
                               aad, plain);
  if (!sealed) return std::unexpected(std::string("user key: the cipher failed"));
  Bytes out;
  out.reserve(1 + nonce.size() + sealed->size());
  out.push_back(kFormatVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

std::optional<Bytes> UserProtect::unprotect(std::span<const std::uint8_t> sealed) const {
  if (key_path_.empty()) return std::nullopt;
  if (sealed.size() < 1 + kAesGcmNonceSize + kAesGcmTagSize || sealed[0] != kFormatVersion) return std::nullopt;
  Key key;
  std::string why;
  if (load_key(key_path_, key, why) != KeyState::Loaded) return std::nullopt;
  const Bytes aad = additional_data();
  return aes256gcm_open(key.bytes, sealed.subspan(1).first<kAesGcmNonceSize>(), aad,
                        sealed.subspan(1 + kAesGcmNonceSize));
}

std::expected<bool, std::string> UserProtect::key_present() const {
  Key key;
  std::string why;
  switch (load_key(key_path_, key, why)) {
    case KeyState::Loaded:
      return true;
    case KeyState::Missing:
      return false;
    case KeyState::Unfit:
      break;
  }
  return std::unexpected(why);
}

}  // namespace korva
