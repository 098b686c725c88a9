#pragma once
// The page's files as the executable carries them: one Brotli stream per
// file under its absolute path ("/index.html", "/assets/..."), and the
// SHA-256 hashes of the page's scripts in the policy's hash-source form. The
// data itself comes from a source that the build generates from the page's
// build output; this header is how the rest of the application reads it.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

struct EmbeddedAsset {
  std::string_view key;     // "/index.html", "/assets/index-….js", …
  std::string_view brotli;  // the file's bytes as one Brotli stream
};

struct EmbeddedAssets {
  std::span<const EmbeddedAsset> entries;  // sorted by key, byte order
  // "'sha256-<44 base64>'" for each script of the table, in key order.
  std::span<const std::string_view> script_hashes;
};

// The table compiled into this program (defined by the generated source).
const EmbeddedAssets& embedded_assets();

// Decodes one Brotli stream; none when the stream is damaged, truncated, has
// bytes after its end, or would decode to more than `max_size` bytes.
std::optional<std::string> brotli_decode(std::string_view stream, std::size_t max_size = 64u << 20);

// The content type for a key, from its extension; none for an extension the
// table has no use for.
std::optional<std::string_view> asset_content_type(std::string_view key);

class AssetTable {
 public:
  explicit AssetTable(EmbeddedAssets assets) : assets_(assets) {}

  // Every key, in the table's order.
  std::vector<std::string_view> keys() const;
  std::span<const std::string_view> script_hashes() const { return assets_.script_hashes; }
  std::size_t size() const { return assets_.entries.size(); }

  // The stored stream of an exact key; none for any other text (no case
  // folding, no query or fragment removal, no path clean-up).
  std::optional<std::string_view> compressed(std::string_view key) const;
  // The plain bytes of an exact key; none when there is no such key or its
  // stream does not decode.
  std::optional<std::string> plain(std::string_view key) const;

 private:
  EmbeddedAssets assets_;
};

// What the page's server sends for one request path.
struct AssetReply {
  int status = 404;
  std::string content_type;                   // empty when there is no body
  std::string body;
  std::optional<std::string> security_policy;  // only with "/index.html"
};

// Answers a request of the page from the table: the decoded file with its
// content type, and for "/index.html" the page policy. A key that is not in
// the table gets 404 with an empty body; a stream that does not decode (a
// broken build) gets 500 with an empty body.
AssetReply serve_asset(const AssetTable& table, std::string_view page_policy, std::string_view key);

}  // namespace korva
