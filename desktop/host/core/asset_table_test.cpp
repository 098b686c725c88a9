/*
 * Checks the embedded table against the built page on disk, and the decoding and serving code
 * against small streams made here. The first tests hold the keys, the page's markup, the decoded
 * bytes and the script hashes to what the build folder contains, with the openssl command as a
 * second opinion on the hashes. The later ones drive serve_asset, asset_content_type and
 * brotli_decode through hits, misses, damaged streams and the size limit. They need the build
 * folder, a shell, openssl and base64 at run time.
 */
#include "desktop/host/core/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/foundation/regex.hpp"
#include "desktop/host/core/app_context.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;

// The build folder, set by a macro at compile time; a key without its leading slash is a path
// below it.
const fs::path kDist = KORVA_WEB_DIST;

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string compress(std::string_view plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  // Goes in as the buffer's capacity and comes back as the stream's length, so the resize below
  // cuts off the unused tail.
  std::size_t size = out.size();
  EXPECT_EQ(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                  reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data())),
            BROTLI_TRUE);
  out.resize(size);
  return out;
}

// Runs a shell pipeline and gives what it printed.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
    out += buffer;
  }
  pclose(pipe);
  // base64 ends its output with a line break, which would otherwise land inside the quoted hash
  // that the caller builds.
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
    out.pop_back();
  }
  return out;
}

// The groups of a whole-text match, or none.
std::optional<std::vector<std::string>> match_whole(const Regex& pattern, std::string_view text) {
  // The pattern itself is not anchored, so the match must begin at 0 and end at the text's length.
  // Group 0 is the whole match, which is why callers read their parts from index 1.
  auto found = pattern.find(text);
  if (!found || !*found || found->value().begin() != 0 || found->value().end() != text.size()) {
    return std::nullopt;
  }
  std::vector<std::string> groups;
  for (std::size_t i = 0; i < found->value().group_count(); ++i) {
    groups.emplace_back(found->value().group(text, i));
  }
  return groups;
}

std::size_t count_matches(const Regex& pattern, std::string_view text) {
  auto all = pattern.find_all(text);
  // A search that fails counts as 0, so an expectation of one match fails too instead of passing
  // by accident.
  return all ? all->size() : 0;
}

TEST(AssetTableShape, KeysFollowThePagesShapeAndNothingElse) {
  const AssetTable table(embedded_assets());
  const Regex font(R"(/assets/(inter|sora|jetbrains-mono)-(latin|latin-ext)-([0-9]{3})-normal-[A-Za-z0-9_-]{8}\.woff2)");
  const Regex script(R"(/assets/(index|commands|events|notifications)-[A-Za-z0-9_-]{8}\.js)");
  const Regex style(R"(/assets/index-[A-Za-z0-9_-]{8}\.css)");

  std::set<std::string> fonts;
  std::map<std::string, int> scripts;
  int styles = 0;
  int others = 0;
  for (std::string_view key : table.keys()) {
    if (const auto m = match_whole(font, key)) {
      // The parts are reordered to family, weight, subset, as in "inter 400 latin", to match the
      // expected set below. The eight-character suffix is left out, so two files for the same face
      // collide and the failed insert is reported.
      EXPECT_TRUE(fonts.insert((*m)[1] + " " + (*m)[3] + " " + (*m)[2]).second) << key;
    } else if (const auto s = match_whole(script, key)) {
      ++scripts[(*s)[1]];
    } else if (match_whole(style, key)) {
      ++styles;
    } else if (key == "/index.html" || key == "/third-party-notices.txt") {
      ++others;
    } else {
      ADD_FAILURE() << "a key outside the page's shape: " << key;
    }
  }
  std::set<std::string> expected_fonts;
  const std::pair<std::string, std::vector<std::string>> families[] = {
      {"inter", {"400", "500", "600", "700"}},
      {"sora", {"300", "400", "600", "700"}},
      {"jetbrains-mono", {"400", "600"}},
  };
  // Ten family and weight pairs (4 + 4 + 2) in two subsets give 20 expected fonts.
  for (const auto& [family, weights] : families) {
    for (const auto& weight : weights) {
      expected_fonts.insert(family + " " + weight + " latin");
      expected_fonts.insert(family + " " + weight + " latin-ext");
    }
  }
  EXPECT_EQ(fonts, expected_fonts);
  EXPECT_EQ(scripts, (std::map<std::string, int>{{"commands", 1}, {"events", 1}, {"index", 1}, {"notifications", 1}}));
  EXPECT_EQ(styles, 1);
  EXPECT_EQ(others, 2);
  // 20 fonts, 4 scripts, 1 style sheet and 2 other files make 27. Adding a file to the page means
  // changing this sum along with the group it belongs to.
  EXPECT_EQ(table.size(), 27u);
}

TEST(AssetTableShape, ThePageLoadsOneScriptAndOneStyleSheetAndHasNoInlineScript) {
  const AssetTable table(embedded_assets());
  const auto page = table.plain("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<html lang=\"en\">"), std::string::npos);
  EXPECT_NE(page->find("<title>Halvion Korva</title>"), std::string::npos);
  EXPECT_NE(page->find("<div id=\"root\"></div>"), std::string::npos);

  EXPECT_EQ(count_matches(Regex("id=\"root\""), *page), 1u);
  // The loose count and the exact count work as a pair: one script tag in all, and one of the
  // exact external form, so an inline script would raise this count to two.
  EXPECT_EQ(count_matches(Regex("<script\\b"), *page), 1u);
  EXPECT_EQ(count_matches(Regex(R"(<script type="module" crossorigin src="/assets/index-[A-Za-z0-9_-]{8}\.js"></script>)"),
                          *page),
            1u);
  EXPECT_EQ(count_matches(Regex(R"(<link rel="stylesheet"[^>]*href="/assets/index-[A-Za-z0-9_-]{8}\.css")"), *page), 1u);
  EXPECT_EQ(count_matches(Regex(R"(rel="stylesheet")"), *page), 1u);
  // Every script and style sheet the page names is in the table.
  auto refs = Regex(R"re((?:src|href)="(/assets/[^"]+)")re").find_all(*page);
  ASSERT_TRUE(refs);
  // One reference for the script and one for the style sheet; a further src or href into /assets/
  // would break the count.
  EXPECT_EQ(refs->size(), 2u);
  for (const RegexMatch& ref : *refs) {
    EXPECT_TRUE(table.compressed(ref.group(*page, 1))) << ref.group(*page, 1);
  }
}

TEST(AssetTableContent, EveryEntryDecodesToTheBuiltFileAndEveryBuiltFileIsAnEntry) {
  const AssetTable table(embedded_assets());
  std::set<std::string> built;
  for (const auto& entry : fs::recursive_directory_iterator(kDist)) {
    if (entry.is_regular_file()) {
      // generic_string uses forward slashes, so the built names take the same form as the table's
      // keys.
      built.insert("/" + fs::relative(entry.path(), kDist).generic_string());
    }
  }
  std::set<std::string> keys;
  for (std::string_view key : table.keys()) {
    keys.insert(std::string(key));
    const auto plain = table.plain(key);
    // Ends the test here because the next line dereferences the result.
    ASSERT_TRUE(plain) << key;
    // The leading slash has to go: joining a folder with an absolute path would drop the folder.
    EXPECT_EQ(*plain, read_bytes(kDist / std::string(key.substr(1)))) << key;
  }
  // Comparing the sets catches both a built file missing from the table and a stale key with no
  // file.
  EXPECT_EQ(keys, built);
  const auto all = table.keys();
  // The lookup's binary search depends on this order.
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
}

TEST(AssetTableContent, ScriptHashesAreOpensslsDigestsOfTheScripts) {
  const AssetTable table(embedded_assets());
  std::vector<std::string> expected;
  for (std::string_view key : table.keys()) {
    if (key.ends_with(".js")) {
      const fs::path file = kDist / std::string(key.substr(1));
      // The digest is taken in binary form, 32 bytes, which base64 turns into 44 characters. The
      // keys are walked in table order, so the list can be compared with the hashes by index.
      expected.push_back("'sha256-" + run("openssl dgst -sha256 -binary '" + file.string() + "' | base64") + "'");
    }
  }
  ASSERT_EQ(expected.size(), 4u);
  const auto hashes = table.script_hashes();
  // The loop below indexes both lists up to 4, so a wrong size must stop the test first.
  ASSERT_EQ(hashes.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(hashes[i], expected[i]);
    // 8 characters for the opening quote and "sha256-", 44 of base64 and the closing quote make
    // 53.
    EXPECT_EQ(hashes[i].size(), 53u);
  }
}

TEST(AssetServer, AnswersFromTheTableWithTypeAndPolicy) {
  const AssetTable table(embedded_assets());
  const std::string policy = page_policy(kSecurityPolicy, table.script_hashes());

  const AssetReply page = serve_asset(table, policy, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(page.body, read_bytes(kDist / "index.html"));
  EXPECT_EQ(page.security_policy, policy);

  bool saw_font = false;
  for (std::string_view key : table.keys()) {
    if (key.ends_with(".woff2") && !saw_font) {
      saw_font = true;
      const AssetReply font = serve_asset(table, policy, key);
      EXPECT_EQ(font.status, 200);
      EXPECT_EQ(font.content_type, "font/woff2");
      // A WOFF2 file starts with these four bytes, so seeing them shows that the font was sent
      // unpacked.
      EXPECT_EQ(font.body.substr(0, 4), "wOF2");
      EXPECT_EQ(font.body, read_bytes(kDist / std::string(key.substr(1))));
      EXPECT_FALSE(font.security_policy);
    }
  }
  EXPECT_TRUE(saw_font);

  const AssetReply notices = serve_asset(table, policy, "/third-party-notices.txt");
  EXPECT_EQ(notices.content_type, "text/plain; charset=utf-8");

  // Only exact keys are found: no clean-up of the path, no query removal,
  // no folding of case, no index for a folder.
  for (std::string_view miss : {"/", "", "index.html", "/INDEX.HTML", "/index.html?x=1", "/index.html/",
                                "//index.html", "/assets/../index.html", "/assets", "/missing.js"}) {
    const AssetReply reply = serve_asset(table, policy, miss);
    EXPECT_EQ(reply.status, 404) << miss;
    EXPECT_TRUE(reply.body.empty()) << miss;
    EXPECT_TRUE(reply.content_type.empty()) << miss;
    EXPECT_FALSE(reply.security_policy) << miss;
  }
}

TEST(AssetServer, ContentTypesFollowTheExtension) {
  const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "text/css"},
      {"/assets/inter-latin-400-normal-abc.woff2", "font/woff2"},
      {"/third-party-notices.txt", "text/plain; charset=utf-8"},
      {"/assets/inter-latin-400-normal.woff", std::nullopt},
      {"/assets/x.js.map", std::nullopt},
      {"/assets/x.HTML", std::nullopt},
      {"/assets.js/noextension", std::nullopt},
      {"/.js", "text/javascript"},
  };
  for (const auto& [key, type] : cases) {
    // In "/.js" the dot opens the name, so the whole name counts as the extension. ".HTML" finds
    // nothing because the comparison respects case.
    EXPECT_EQ(asset_content_type(key), type) << key;
  }
}

TEST(AssetServer, AStreamThatDoesNotDecodeIsAServerErrorNotAnEmptyFile) {
  const std::string good = compress("console.log(1)");
  // Without its last byte the stream leaves the decoder asking for more input, while the glued one
  // ends properly with a byte left over. Both must be refused, even if the text itself has already
  // come out.
  const std::string truncated = good.substr(0, good.size() - 1);
  const std::string glued = good + "x";
  // Listed in key order, as the lookup requires. The entries are views, so the strings above must
  // outlive the table.
  const EmbeddedAsset entries[] = {
      {"/a.js", good}, {"/b.js", truncated}, {"/c.js", glued}, {"/d.js", ""}, {"/e.js", "not brotli at all"}};
  const AssetTable table(EmbeddedAssets{entries, {}});
  EXPECT_EQ(serve_asset(table, "", "/a.js").body, "console.log(1)");
  for (std::string_view key : {"/b.js", "/c.js", "/d.js", "/e.js"}) {
    const AssetReply reply = serve_asset(table, "", key);
    EXPECT_EQ(reply.status, 500) << key;
    EXPECT_TRUE(reply.body.empty()) << key;
  }
}

TEST(BrotliDecode, RefusesOutputOverTheLimit) {
  // Larger than the decoder's 65536-byte chunk, so the output takes at least two rounds and the
  // limit is tested against the running total, not against a single chunk.
  const std::string plain(100000, 'a');
  const std::string stream = compress(plain);
  EXPECT_EQ(brotli_decode(stream, plain.size()), plain);
  EXPECT_FALSE(brotli_decode(stream, plain.size() - 1));
  // A valid stream of an empty file decodes to an empty string, which is a success and not the
  // same as no result.
  EXPECT_EQ(brotli_decode(compress("")), "");
}

}  // namespace
}  // namespace korva
