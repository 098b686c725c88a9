/*
 * Opens a browser window on a profile folder kept apart from the user's own browsers, and reports
 * beforehand what such an open would use. Both routes start from look_at_lane, which derives the
 * paths from the data folder and picks a browser and an extension folder; the status route only
 * turns that into JSON, while the open route hands it to open_lane. There the profile is checked
 * against the known browser folders first, then the folder and start page are written and the
 * browser is started. Folders are compared as text keys from slash_lower_path.
 */
#include "korvad/routes/lane.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "core/foundation/lower_case.hpp"
#include "core/engine/engine.hpp"
#include "core/foundation/files.hpp"
#include "core/foundation/ledger.hpp"
#include "core/platform/data_dir.hpp"
#include "core/platform/detached_process.hpp"
#include "korvad/routes/dispatch.hpp"
#include "korvad/routes/route_call.hpp"

namespace korva {
namespace fs = std::filesystem;
namespace {

// An empty variable names no folder: joined with a relative tail it would
// point somewhere under wherever the service was started.
const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// The order of the variables is the order of preference, because find_browser_exe takes the first
// file it meets. An unset or empty variable adds no entry.
void push_windows_candidates(std::vector<fs::path>& list, std::string_view tail) {
  for (const char* name : {"PROGRAMFILES", "PROGRAMFILES(X86)", "LOCALAPPDATA"}) {
    if (const char* folder = non_empty_env(name)) list.push_back(fs::path(folder) / tail);
  }
}

// An empty result means that no configuration folder is known; browser_user_data_dirs tests for it
// before joining names to it.
fs::path config_home() {
  // The XDG rule: a relative value is ignored.
  if (const char* value = non_empty_env("XDG_CONFIG_HOME"); value != nullptr && value[0] == '/') return value;
  const fs::path home = home_dir();
  return home.empty() ? fs::path() : home / ".config";
}

// Two keys overlap when they are equal or either folder holds the other, since a profile above a
// browser folder is as bad as one inside it. The root has the key "", which overlaps each key that
// starts with "/".
bool keys_overlap(std::string_view key, std::string_view dkey) {
  if (key == dkey) return true;
  auto contains = [](std::string_view outer, std::string_view inner) {
    // The size test has to come first, as it keeps the index in range. The "/" test stops at a
    // component boundary: "/c/chrome" does not contain "/c/chrome-lane", because the next
    // character is "-".
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
  };
  return contains(dkey, key) || contains(key, dkey);
}

// The forms under which a browser folder is compared: as given, and, when
// they differ, with "." and ".." taken out and with its symbolic links
// resolved, so a folder reached another way is still recognised.
std::vector<std::string> folder_keys(const fs::path& dir) {
  std::vector<std::string> keys{slash_lower_path(dir.string())};
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(dir, ec);
  // When resolving fails, an empty path stands in for the resolved form and the loop skips it,
  // leaving the forms that need no disk access.
  for (const fs::path& form : {dir.lexically_normal(), ec ? fs::path() : resolved}) {
    if (form.empty()) continue;
    std::string key = slash_lower_path(form.string());
    // A form is compared with the first key only, so the second and third key can be equal; that
    // merely repeats a comparison in clear_of.
    if (!key.empty() && key != keys.front()) keys.push_back(std::move(key));
  }
  return keys;
}

// The key of a path walked component by component; none when it holds "..".
std::optional<std::string> walked_key(const fs::path& p) {
  fs::path walked;
  for (const fs::path& part : p) {
    if (part == ".") continue;
    // Dropping ".." along with the name before it would be wrong when that name is a symbolic
    // link, so such a path gets no key at all.
    if (part == "..") return std::nullopt;
    walked /= part;
  }
  return slash_lower_path(walked.string());
}

// The key must already be in slash_lower_path form. One overlap with any form of any folder is
// enough for false.
bool clear_of(std::string_view key, std::span<const fs::path> browser_dirs) {
  for (const fs::path& dir : browser_dirs) {
    for (const std::string& dkey : folder_keys(dir)) {
      if (keys_overlap(key, dkey)) return false;
    }
  }
  return true;
}

// A fixed ASCII set does not depend on the locale and accepts negative char values, which
// std::isspace does not.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Words are split at white space only, with no quoting, so one word cannot contain a space. Any
// value of KORVA_LANE_TEST but exactly "1" yields no words, whatever the other variable holds.
std::vector<std::string> extra_words() {
  const char* test = std::getenv("KORVA_LANE_TEST");
  if (test == nullptr || std::string_view(test) != "1") return {};
  const char* extra = std::getenv("KORVA_LANE_EXTRA_ARGS");
  if (extra == nullptr) return {};
  std::vector<std::string> words;
  std::string_view rest(extra);
  while (!rest.empty()) {
    while (!rest.empty() && is_ascii_space(rest.front())) rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && !is_ascii_space(rest[end])) ++end;
    // Trailing white space leaves end at 0 with nothing more to read; without this test an empty
    // argument would be added.
    if (end > 0) words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return words;
}

// A member of another type, such as a number, is treated like a missing one, so a malformed
// request gets the fallback and no error.
std::string text_member(const Json& body, std::string_view name, std::string_view fallback) {
  const Json* member = body.find(name);
  return (member != nullptr && member->is_string()) ? member->as_string() : std::string(fallback);
}

struct LanePaths {
  fs::path lane;
  fs::path profile;
  fs::path start_page;
};

// Each step returns its own error, so a later step can count on the earlier ones: 409 and 404 come
// before anything is written, 500 covers the folder and the page, and 502 the start itself. The
// browser and extension were looked up by the caller.
ApiReply open_lane(const fs::path& data_dir, Engine* engine, const LanePaths& paths,
                   const std::optional<FoundBrowser>& browser, const std::optional<fs::path>& extension,
                   std::string_view lang, std::int64_t now) {
  // Nothing is created before the check: a profile inside the person's own
  // browser folder would hand the agents their cookies and accounts.
  const std::vector<fs::path> browser_dirs = browser_user_data_dirs();
  if (!profile_is_separate(paths.profile, browser_dirs)) return error_reply(409, "profile_not_separate");
  if (!browser) return error_reply(404, "no_browser");

  std::error_code ec;
  (void)create_private_dir(paths.profile);
  // The result of the creation is ignored because the question is whether a folder is there now,
  // whoever made it.
  if (!fs::is_directory(paths.profile, ec)) return error_reply(500, "no_profile_folder");
  // The page is written again at each open, so its language and last paragraph fit this request
  // and not an earlier one.
  if (!write_file_atomic(paths.start_page, lane_start_page(lang, extension.has_value()))) {
    return error_reply(500, "no_start_page");
  }
  const fs::path absolute_page = fs::weakly_canonical(fs::absolute(paths.start_page, ec), ec);
  if (ec) return error_reply(500, "no_start_page");

  const std::vector<std::string> args = lane_command_line(paths.profile, extension, file_url(absolute_page));
  if (!start_detached(browser->program, args)) return error_reply(502, "browser_did_not_start");

  // Only an open that got as far as starting the browser is logged. Without an engine there is no
  // log to write to, and a failed append does not change the reply.
  if (engine != nullptr) {
    Json entry = Json::object();
    entry.set("browser", browser->kind);
    entry.set("event", "lane-open");
    entry.set("extension", extension.has_value());
    (void)append_log_entry_or_log(engine->log, data_dir, "config-change", entry, now);
  }
  Json reply = Json::object();
  reply.set("browser", browser->kind);
  reply.set("extension", extension.has_value());
  reply.set("opened", true);
  reply.set("profile", paths.profile.string());
  return ApiReply{200, std::move(reply)};
}

}  // namespace

// The error_code overload makes an unreadable or missing candidate count as "not a file" instead
// of throwing. Symbolic links are followed, so a link to a program is accepted.
std::optional<FoundBrowser> find_browser_exe(std::span<const fs::path> candidates, std::string_view kind) {
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return FoundBrowser{candidate, std::string(kind)};
  }
  return std::nullopt;
}

std::vector<fs::path> chrome_candidates() {
  std::vector<fs::path> list{"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable", "/usr/bin/google-chrome",
                             "/usr/bin/chromium", "/usr/bin/chromium-browser"};
  push_windows_candidates(list, "Google/Chrome/Application/chrome.exe");
  return list;
}

std::vector<fs::path> edge_candidates() {
  std::vector<fs::path> list{"/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge-stable",
                             "/usr/bin/microsoft-edge"};
  push_windows_candidates(list, "Microsoft/Edge/Application/msedge.exe");
  return list;
}

std::optional<FoundBrowser> find_lane_browser(std::string_view choice) {
  if (const char* custom = non_empty_env("KORVA_LANE_BROWSER")) {
    std::error_code ec;
    if (fs::is_regular_file(custom, ec)) return FoundBrowser{custom, "custom"};
    // There is no fall back to the usual places: a wrong setting shows up as "no_browser" instead
    // of quietly starting a different program.
    return std::nullopt;
  }
  if (choice == "chrome") return find_browser_exe(chrome_candidates(), "chrome");
  if (choice == "edge") return find_browser_exe(edge_candidates(), "edge");
  if (auto chrome = find_browser_exe(chrome_candidates(), "chrome")) return chrome;
  return find_browser_exe(edge_candidates(), "edge");
}

void push_browser_profile_dirs(std::vector<fs::path>& list, const fs::path& base) {
  for (const char* tail : {"Google/Chrome/User Data", "Microsoft/Edge/User Data", "Chromium/User Data",
                           "BraveSoftware/Brave-Browser/User Data"}) {
    list.push_back(base / tail);
  }
}

std::vector<fs::path> browser_user_data_dirs() {
  std::vector<fs::path> list;
  // Joining names to an empty path would give relative entries such as "chromium", which would
  // depend on the working folder.
  if (const fs::path config = config_home(); !config.empty()) {
    for (const char* name : {"google-chrome", "chromium", "microsoft-edge", "BraveSoftware/Brave-Browser"}) {
      list.push_back(config / name);
    }
  }
  if (const char* local = non_empty_env("LOCALAPPDATA")) push_browser_profile_dirs(list, local);
  return list;
}

// Backslashes are turned first, so that a trailing "\" is removed as well. Ignoring case is the
// stricter choice on a case-sensitive disk: it can refuse a harmless folder but not miss one
// spelled differently.
std::string slash_lower_path(std::string_view path) {
  std::string text(path);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  while (!text.empty() && text.back() == '/') text.pop_back();
  return lower_case(text);
}

// The path is judged in up to two forms. An existing profile is resolved by canonical and compared
// once; a missing one is compared as written and then again with the links of its existing part
// resolved.
bool profile_is_separate(const fs::path& profile, std::span<const fs::path> browser_dirs) {
  std::error_code ec;
  fs::path p = fs::canonical(profile, ec);
  const bool resolved = !ec;
  // After an error canonical returns an empty path, so the path as given has to be put back.
  if (!resolved) p = profile;
  const std::optional<std::string> key = walked_key(p);
  if (!key) return false;
  // On Windows a path like "/x" has no drive and does not count as absolute, hence the second
  // test.
  if (!p.is_absolute() && !p.string().starts_with("/")) return false;
  if (!clear_of(*key, browser_dirs)) return false;
  // A profile that does not exist yet may still lie behind a symbolic link
  // in its existing part; that is where the browser would write.
  if (!resolved) {
    const fs::path through_links = fs::weakly_canonical(p, ec);
    if (!ec && !clear_of(slash_lower_path(through_links.string()), browser_dirs)) return false;
  }
  return true;
}

bool has_extension_manifest(const fs::path& folder) {
  std::error_code ec;
  return fs::is_regular_file(folder / "manifest.json", ec);
}

// The result keeps its ".." parts, as in "/a/bin/../../extensions/browser"; find_lane_extension
// turns it into canonical form.
std::optional<fs::path> lane_extension_dir(const fs::path& program_dir) {
  for (const char* relative : {"../../extensions/browser", "extensions/browser", "../extensions/browser"}) {
    const fs::path candidate = program_dir / relative;
    if (has_extension_manifest(candidate)) return candidate;
  }
  return std::nullopt;
}

// Each step runs only if the earlier ones found nothing. Unlike KORVA_LANE_BROWSER, a named folder
// without a manifest does not end the search.
std::optional<fs::path> find_lane_extension(const fs::path& data_dir) {
  std::optional<fs::path> found;
  if (const char* named = non_empty_env("KORVA_EXTENSION_DIR"); named != nullptr && has_extension_manifest(named)) {
    found = fs::path(named);
  }
  if (!found) {
    std::error_code ec;
    // The link exists on Linux; where it cannot be read, the program-relative step is skipped.
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) found = lane_extension_dir(program.parent_path());
  }
  if (!found && has_extension_manifest(data_dir / "extension")) found = data_dir / "extension";
  if (!found) return std::nullopt;
  std::error_code ec;
  fs::path canonical = fs::canonical(*found, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::string lane_start_page(std::string_view lang, bool extension) {
  const bool ro = lang == "ro";
  const std::string_view title = ro ? "Culoarul pentru asisten\u021bi (Korva)" : "Agent Lane (Korva)";
  // The views point at string literals, which live as long as the program, so nothing is copied
  // until the page is joined.
  const std::string_view paragraphs[4] = {
      ro ? "Aceasta este o fereastr\u0103 separat\u0103, cu un profil gol: nu are cookie-urile \u0219i conturile "
           "tale. Un asistent care lucreaz\u0103 aici ajunge la conturile tale doar prin conexiunile Korva."
         : "This is a separate window with an empty profile: it has none of your cookies or accounts. An Agent "
           "working here reaches your accounts only through Korva connections.",
      ro ? "Ce NU face: nu opre\u0219te un asistent s\u0103 foloseasc\u0103 browserul t\u0103u obi\u0219nuit \u0219i nu "
           "poate opri un site \u00een care te conectezi chiar tu sau asistentul aici."
         : "What it does NOT do: it does not stop an Agent from using your normal browser, and it cannot stop a "
           "site that you or the Agent sign in to inside this window.",
      ro ? "Cum \u00eel folose\u0219ti: 1) conecteaz\u0103 conturile \u00een Korva, 2) f\u0103 un Pass, 3) spune-i "
           "asistentului s\u0103 lucreze doar \u00een aceast\u0103 fereastr\u0103."
         : "How to use it: 1) connect your accounts in Korva, 2) make a Pass, 3) tell the Agent to work only in "
           "this window.",
      extension
          ? (ro ? "Extensia Korva pentru browser a fost cerut\u0103 pentru aceast\u0103 fereastr\u0103. Dac\u0103 nu "
                  "apare \u00een lista de extensii, \u00eencarc-o manual din dosarul extensions/browser (Extensii, Mod "
                  "dezvoltator, \u00cencarc\u0103 nepachetat)."
                : "The Korva browser extension was requested for this window. If it is not in the extensions list, "
                  "load it by hand from the extensions/browser folder (Extensions, Developer mode, Load unpacked).")
          : (ro ? "Extensia Korva pentru browser nu a fost g\u0103sit\u0103, deci aceast\u0103 fereastr\u0103 nu are "
                  "plasa de siguran\u021b\u0103 a paginii."
                : "The Korva browser extension was not found, so this window has no page safety net."),
  };
  std::string page = "<!doctype html><html lang=\"";
  // The attribute is chosen from the flag and not copied from `lang`, which comes from the request
  // body, so no request text ends up in the HTML.
  page += ro ? "ro" : "en";
  // The policy lets the page load nothing and run no script; only the inline style is allowed, and
  // the layout depends on it.
  page +=
      "\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "style-src 'unsafe-inline'\"><title>";
  page += title;
  page +=
      "</title><style>body{font:16px system-ui;max-width:42rem;margin:3rem auto;padding:0 "
      "1rem;background:#0b1620;color:#e8f0f6}h1{font-size:1.4rem}</style></head><body><h1 id=\"t\">";
  page += title;
  page += "</h1>";
  for (std::string_view paragraph : paragraphs) {
    page += "<p>";
    page += paragraph;
    page += "</p>";
  }
  page += "</body></html>";
  return page;
}

std::string file_url(const fs::path& absolute) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : absolute.string()) {
    // Without the cast, bytes from 0x80 up could be negative and index outside kHex. Byte 0xC8
    // gives 12 and 8, written "%C8".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
    if (plain) {
      url += c;
    } else {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0f];
    }
  }
  return url;
}

// Each element is one whole argument, so paths with spaces get no quotes. The test words follow
// the fixed switches and the URL stays last.
std::vector<std::string> lane_command_line(const fs::path& profile, const std::optional<fs::path>& extension,
                                           std::string_view start_url) {
  std::vector<std::string> args{"--user-data-dir=" + profile.string(), "--no-first-run",
                                "--no-default-browser-check", "--disable-sync", "--new-window"};
  if (extension) args.push_back("--load-extension=" + extension->string());
  for (std::string& word : extra_words()) args.push_back(std::move(word));
  args.emplace_back(start_url);
  return args;
}

namespace {

// What both lane routes look at: the lane's folders, the browser the body
// chooses and the extension folder.
struct LaneLook {
  LanePaths paths;
  std::optional<FoundBrowser> browser;
  std::optional<fs::path> extension;
};

// Sharing this lookup is what keeps the status report in line with what an open would use. It
// creates nothing.
LaneLook look_at_lane(const RouteCall& call) {
  const fs::path& data_dir = call.context.data_dir;
  LaneLook look;
  look.paths.lane = data_dir / "lane";
  look.paths.profile = look.paths.lane / "profile";
  look.paths.start_page = look.paths.lane / "start.html";
  // "auto" has no branch of its own in find_lane_browser; like any unknown word it leads to
  // Chrome, then Edge.
  look.browser = find_lane_browser(text_member(call.body, "browser", "auto"));
  look.extension = find_lane_extension(data_dir);
  return look;
}

}  // namespace

ApiReply lane_status_route(RouteCall& call) {
  const LaneLook look = look_at_lane(call);
  std::error_code ec;
  Json reply = Json::object();
  // With no browser the member is still present, holding an empty Json value, and the status stays
  // 200.
  reply.set("browser", look.browser ? Json(look.browser->kind) : Json());
  reply.set("exists", fs::is_directory(look.paths.profile, ec));
  reply.set("extension", look.extension.has_value());
  reply.set("profile", look.paths.profile.string());
  return ApiReply{200, std::move(reply)};
}

// A missing "lang" becomes "", which lane_start_page answers in English. The engine pointer may be
// null, and open_lane checks for that.
ApiReply lane_open_route(RouteCall& call) {
  const LaneLook look = look_at_lane(call);
  return open_lane(call.context.data_dir, call.context.engine.get(), look.paths, look.browser, look.extension,
                   text_member(call.body, "lang", ""), call.now);
}

}  // namespace korva
