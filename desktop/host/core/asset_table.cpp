/*
 * Looks a page file up by its exact key in the embedded table, unpacks its Brotli stream in memory
 * and wraps the bytes in a reply with a status. serve_asset takes the lookup and the decoding as
 * two steps instead of calling plain, because plain gives the same empty result for a missing key
 * and a damaged stream, while the reply needs 404 for one and 500 for the other. Nothing decoded
 * is kept, so each request decodes its stream again.
 */
#include "desktop/host/core/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>

namespace korva {

std::optional<std::string> brotli_decode(std::string_view stream, std::size_t max_size) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) {
    return std::nullopt;
  }
  std::string out;
  std::size_t available_in = stream.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  std::uint8_t chunk[64 * 1024];
  // The whole input is offered at once, so the loop goes on only while the decoder wants more
  // output room; success, an error or a call for more input ends it.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    const std::size_t produced = sizeof chunk - available_out;
    // Checked before the append, so out never grows past max_size, while exactly max_size bytes
    // still pass. Breaking out instead of returning lets the decoder state be destroyed below.
    if (out.size() + produced > max_size) {
      result = BROTLI_DECODER_RESULT_ERROR;
      break;
    }
    out.append(reinterpret_cast<const char*>(chunk), produced);
  }
  BrotliDecoderDestroyInstance(state);
  // NEEDS_MORE_INPUT means the stream stopped before its last block; input
  // left over after the end means something else was glued on. Both are a
  // damaged stream, never a short file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::string_view> asset_content_type(std::string_view key) {
  struct Type {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript"},
      {".css", "text/css"},                  {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  // The dot is sought in the last path segment alone: "/assets.js/noextension" has none, and
  // "/assets/x.js.map" yields ".map", which is not listed.
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view extension = name.substr(dot);
  for (const Type& t : kTypes) {
    if (t.extension == extension) {
      return t.type;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetTable::keys() const {
  std::vector<std::string_view> out;
  out.reserve(assets_.entries.size());
  for (const EmbeddedAsset& e : assets_.entries) {
    out.push_back(e.key);
  }
  return out;
}

std::optional<std::string_view> AssetTable::compressed(std::string_view key) const {
  // The binary search needs the entries sorted by key in byte order. It stops at the first key not
  // less than the wanted one, hence the equality check after it.
  const auto it = std::lower_bound(assets_.entries.begin(), assets_.entries.end(), key,
                                   [](const EmbeddedAsset& e, std::string_view k) { return e.key < k; });
  if (it == assets_.entries.end() || it->key != key) {
    return std::nullopt;
  }
  return it->brotli;
}

std::optional<std::string> AssetTable::plain(std::string_view key) const {
  const auto stream = compressed(key);
  if (!stream) {
    return std::nullopt;
  }
  return brotli_decode(*stream);
}

AssetReply serve_asset(const AssetTable& table, std::string_view page_policy, std::string_view key) {
  AssetReply reply;
  const auto stream = table.compressed(key);
  if (!stream) {
    reply.status = 404;
    return reply;
  }
  auto body = brotli_decode(*stream);
  if (!body) {
    reply.status = 500;
    return reply;
  }
  reply.status = 200;
  // Every key the build puts in the table has one of the known extensions;
  // anything else is sent as opaque bytes rather than guessed at.
  reply.content_type = std::string(asset_content_type(key).value_or("application/octet-stream"));
  reply.body = std::move(*body);
  if (key == "/index.html") {
    reply.security_policy = std::string(page_policy);
  }
  return reply;
}

}  // namespace korva
