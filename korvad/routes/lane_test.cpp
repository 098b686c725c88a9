/*
 * Exercises the lane's building blocks one at a time: the start page, path keys and profile
 * separation, the browser and extension searches, the file URL and the command line. The two route
 * handlers are not called, so no browser is started. Tests that look at the disk build real files,
 * folders and links in a TempDir, and tests whose result depends on the environment set the
 * variables through EnvGuard objects first. Most expectations are tables of cases, written out by
 * hand instead of derived from the code under test.
 */
#include "korvad/routes/lane.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace korva {
namespace {

namespace fs = std::filesystem;
using korva::testing::EnvGuard;
using korva::testing::TempDir;

// The start page's texts, English then Romanian: the title, the three fixed
// paragraphs, the last paragraph with and then without an extension.
const std::pair<std::string, std::string> kTexts[] = {
    {"Agent Lane (Korva)",
     "Culoarul pentru asistenți (Korva)"},  // title
    {"This is a separate window with an empty profile: it has none of your cookies or accounts. An Agent working here reaches your accounts only through Korva connections.",
     "Aceasta este o fereastră separată, cu un profil gol: nu are cookie-urile și conturile tale. Un asistent care lucrează aici ajunge la conturile tale doar prin conexiunile Korva."},  // paragraph 1
    {"What it does NOT do: it does not stop an Agent from using your normal browser, and it cannot stop a site that you or the Agent sign in to inside this window.",
     "Ce NU face: nu oprește un asistent să folosească browserul tău obișnuit și nu poate opri un site în care te conectezi chiar tu sau asistentul aici."},  // paragraph 2
    {"How to use it: 1) connect your accounts in Korva, 2) make a Pass, 3) tell the Agent to work only in this window.",
     "Cum îl folosești: 1) conectează conturile în Korva, 2) fă un Pass, 3) spune-i asistentului să lucreze doar în această fereastră."},  // paragraph 3
    {"The Korva browser extension was requested for this window. If it is not in the extensions list, load it by hand from the extensions/browser folder (Extensions, Developer mode, Load unpacked).",
     "Extensia Korva pentru browser a fost cerută pentru această fereastră. Dacă nu apare în lista de extensii, încarc-o manual din dosarul extensions/browser (Extensii, Mod dezvoltator, Încarcă nepachetat)."},  // paragraph 4, extension found
    {"The Korva browser extension was not found, so this window has no page safety net.",
     "Extensia Korva pentru browser nu a fost găsită, deci această fereastră nu are plasa de siguranță a paginii."},  // paragraph 4, no extension
};

std::string expected_page(bool ro, bool extension) {
  auto pick = [&](int i) { return ro ? kTexts[i].second : kTexts[i].first; };
  std::string page = std::string("<!doctype html><html lang=\"") + (ro ? "ro" : "en") +
                     "\"><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
                     "content=\"default-src 'none'; style-src 'unsafe-inline'\"><title>" +
                     pick(0) +
                     "</title><style>body{font:16px system-ui;max-width:42rem;margin:3rem auto;padding:0 1rem;"
                     "background:#0b1620;color:#e8f0f6}h1{font-size:1.4rem}</style></head><body><h1 id=\"t\">" +
                     pick(0) + "</h1>";
  // Index 0 is the title, used twice above. The last paragraph is entry 4 with an extension and
  // entry 5 without, so a page has four paragraphs either way.
  for (int i : {1, 2, 3, extension ? 4 : 5}) page += "<p>" + pick(i) + "</p>";
  return page + "</body></html>";
}

// One byte of content is enough, as the searches look only at whether a regular file exists. The
// temporary stream closes at the end of its statement, so the file is complete before its
// permissions change.
void touch(const fs::path& file, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  fs::permissions(file, perms);
}

TEST(LaneTest, StartPageMatchesByteForByte) {
  struct Case {
    std::string lang;
    bool ro;
  };
  // Only the exact "ro" selects Romanian; other case, a leading space or a region suffix all fall
  // to English.
  for (const Case& c : std::vector<Case>{{"ro", true}, {"en", false}, {"RO", false}, {"", false}, {" ro", false},
                                         {"ro-RO", false}}) {
    for (bool extension : {true, false}) {
      SCOPED_TRACE(c.lang + (extension ? " with extension" : " without"));
      const std::string page = lane_start_page(c.lang, extension);
      EXPECT_EQ(page, expected_page(c.ro, extension));
      // The header promises a single line of HTML, and this states it apart from the comparison
      // above.
      EXPECT_EQ(page.find('\n'), std::string::npos);
    }
  }
}

// The cases cover backslashes, more than one trailing slash, the root, and a letter outside ASCII.
TEST(LaneTest, SlashLowerPath) {
  EXPECT_EQ(slash_lower_path("C:\\Users\\Ann\\AppData\\Local\\"), "c:/users/ann/appdata/local");
  EXPECT_EQ(slash_lower_path("/Home/ANN/.config/google-chrome//"), "/home/ann/.config/google-chrome");
  // The root loses its only character. keys_overlap depends on this: an empty key contains each
  // key beginning with "/", which is why "/" is refused as a profile.
  EXPECT_EQ(slash_lower_path("/"), "");
  EXPECT_EQ(slash_lower_path("/HOME/\xC8\x98"), "/home/\xC8\x99");  // Ș lower-cased to ș
}

TEST(LaneTest, ProfileSeparation) {
  TempDir dir;
  const fs::path config = dir / "config";
  const std::vector<fs::path> browser_dirs = {config / "google-chrome", config / "BraveSoftware/Brave-Browser",
                                              "C:\\Users\\Ann\\AppData\\Local/Google/Chrome/User Data"};
  // These must exist on disk, because canonical fails on a missing path and the two ways through
  // profile_is_separate would not both be reached.
  fs::create_directories(config / "google-chrome" / "Default");
  fs::create_directories(dir / "home");
  // The link lies outside the browser folder but leads into it, so only resolving it can reveal
  // the overlap.
  fs::create_symlink(config / "google-chrome", dir / "home" / "link");
  const std::string base = dir.path().string();
  struct Case {
    std::string profile;
    bool separate;
  };
  // Profiles that exist, like "/home/link/Default", are resolved before the first comparison.
  // "/home/link/lane/profile" does not exist: its text passes as clear, and the second comparison,
  // on "/config/google-chrome/lane/profile", refuses it.
  for (const Case& c : std::vector<Case>{
           {base + "/home/korva/lane/profile", true},
           {base + "/config/google-chrome-lane/profile", true},  // a sibling whose name only begins the same
           {base + "/config/google-chrome", false},
           {base + "/config/google-chrome/", false},
           {base + "/config/google-chrome/korva/lane/profile", false},
           {base + "/config/Google-Chrome/korva/lane/profile", false},  // compared without regard to case
           {base + "/config", false},                                  // holds a browser folder
           {base + "/config/./google-chrome/x", false},
           {base + "/home/../config/google-chrome/x", false},  // ".." never counts as separate
           {base + "/home/korva/../korva/lane/profile", false},
           {"korva/lane/profile", false},  // relative
           {"./korva/lane/profile", false},
           {"", false},
           {base + "/home/link/lane/profile", false},             // reaches the browser folder through a link
           {base + "/home/link/Default", false},                  // the same, resolved since it exists
           {"C:\\Users\\Ann\\AppData\\Local\\Google\\Chrome\\User Data\\p", false},  // relative on Linux
           {"/", false},
       }) {
    SCOPED_TRACE(c.profile);
    EXPECT_EQ(profile_is_separate(c.profile, browser_dirs), c.separate);
  }
  // A browser folder written with "." or ".." is still recognised.
  const std::vector<fs::path> odd = {config / "x" / ".." / "google-chrome"};
  // The key of the folder as given still contains "x/..", and does not match. The normalized form
  // from folder_keys, "config/google-chrome", is what matches.
  EXPECT_FALSE(profile_is_separate(config / "google-chrome" / "p", odd));
  EXPECT_TRUE(profile_is_separate(dir / "home" / "p", odd));
  // With no browser folders there is nothing to overlap, so an absolute path without ".." is
  // separate.
  EXPECT_TRUE(profile_is_separate(dir / "home" / "p", {}));
}

TEST(LaneTest, BrowserUserDataFolders) {
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/cfg");
    // With LOCALAPPDATA unset the four Linux folders are the whole list, in a fixed order.
    EnvGuard local("LOCALAPPDATA", std::nullopt);
    EXPECT_EQ(browser_user_data_dirs(),
              (std::vector<fs::path>{"/cfg/google-chrome", "/cfg/chromium", "/cfg/microsoft-edge",
                                     "/cfg/BraveSoftware/Brave-Browser"}));
  }
  {
    // A relative or empty XDG_CONFIG_HOME is ignored; an empty LOCALAPPDATA adds nothing.
    for (const char* value : {"", "rel/cfg"}) {
      // Neither value starts with "/", so config_home goes on to the home folder and its
      // ".config".
      EnvGuard xdg("XDG_CONFIG_HOME", std::string(value));
      EnvGuard home("HOME", "/home/ann");
      EnvGuard local("LOCALAPPDATA", "");
      const auto dirs = browser_user_data_dirs();
      // Four entries and not eight: the empty LOCALAPPDATA was skipped. ASSERT is needed because
      // the next line indexes the vector.
      ASSERT_EQ(dirs.size(), 4u);
      EXPECT_EQ(dirs[0], fs::path("/home/ann/.config/google-chrome"));
    }
  }
  {
    EnvGuard xdg("XDG_CONFIG_HOME", "/cfg");
    EnvGuard local("LOCALAPPDATA", "/win/Local");
    const auto dirs = browser_user_data_dirs();
    ASSERT_EQ(dirs.size(), 8u);
    // The Windows folders follow the Linux ones, so the second half of the eight is compared on
    // its own.
    EXPECT_EQ(std::vector<fs::path>(dirs.begin() + 4, dirs.end()),
              (std::vector<fs::path>{"/win/Local/Google/Chrome/User Data", "/win/Local/Microsoft/Edge/User Data",
                                     "/win/Local/Chromium/User Data",
                                     "/win/Local/BraveSoftware/Brave-Browser/User Data"}));
  }
}

TEST(LaneTest, BrowserSearch) {
  TempDir dir;
  touch(dir / "browser");
  fs::create_directories(dir / "folder");
  // The three Windows variables are cleared so that the candidate lists compared below hold only
  // the Linux paths, whatever the machine has set.
  EnvGuard files("PROGRAMFILES", std::nullopt);
  EnvGuard files86("PROGRAMFILES(X86)", std::nullopt);
  EnvGuard local("LOCALAPPDATA", std::nullopt);

  // The order matters: a missing path and a folder come first, and both have to be passed over to
  // reach the file.
  const std::vector<fs::path> candidates = {dir / "missing", dir / "folder", dir / "browser"};
  EXPECT_EQ(find_browser_exe(candidates, "edge"), (FoundBrowser{dir / "browser", "edge"}));
  EXPECT_EQ(find_browser_exe(std::vector<fs::path>{dir / "missing", dir / "folder"}, "chrome"), std::nullopt);

  {
    EnvGuard custom("KORVA_LANE_BROWSER", (dir / "browser").string());
    // The choice has no effect while KORVA_LANE_BROWSER is set, not even a known one like "edge",
    // and the kind is "custom" each time.
    for (const char* choice : {"auto", "chrome", "edge", "firefox"}) {
      EXPECT_EQ(find_lane_browser(choice), (FoundBrowser{dir / "browser", "custom"}));
    }
  }
  // A custom program that is missing, or a folder, means no browser at all:
  // the usual places are not searched.
  for (const fs::path& named : {dir / "missing", dir / "folder"}) {
    EnvGuard custom("KORVA_LANE_BROWSER", named.string());
    EXPECT_EQ(find_lane_browser("auto"), std::nullopt);
    EXPECT_EQ(find_lane_browser("chrome"), std::nullopt);
  }

  EXPECT_EQ(chrome_candidates(), (std::vector<fs::path>{"/opt/google/chrome/chrome", "/usr/bin/google-chrome-stable",
                                                        "/usr/bin/google-chrome", "/usr/bin/chromium",
                                                        "/usr/bin/chromium-browser"}));
  EXPECT_EQ(edge_candidates(), (std::vector<fs::path>{"/opt/microsoft/msedge/msedge", "/usr/bin/microsoft-edge-stable",
                                                      "/usr/bin/microsoft-edge"}));
  EnvGuard files_set("PROGRAMFILES", "/pf");
  EnvGuard local_set("LOCALAPPDATA", "/la");
  const auto chrome = chrome_candidates();
  // Five Linux paths and two Windows ones: PROGRAMFILES and LOCALAPPDATA are set now, while
  // PROGRAMFILES(X86) is still unset and adds none.
  ASSERT_EQ(chrome.size(), 7u);
  EXPECT_EQ(chrome[5], fs::path("/pf/Google/Chrome/Application/chrome.exe"));
  EXPECT_EQ(chrome[6], fs::path("/la/Google/Chrome/Application/chrome.exe"));
  const auto edge = edge_candidates();
  ASSERT_EQ(edge.size(), 5u);
  EXPECT_EQ(edge[3], fs::path("/pf/Microsoft/Edge/Application/msedge.exe"));
}

TEST(LaneTest, ExtensionSearchTakesTheFirstFolderWithAManifest) {
  TempDir dir;
  const fs::path data = dir / "data";
  const fs::path named = dir / "named";
  fs::create_directories(named);
  // The folder alone must not be enough, so it exists before its manifest does.
  fs::create_directories(data / "extension");
  EnvGuard env("KORVA_EXTENSION_DIR", named.string());
  // No folder holds a manifest yet (this program's own folder has none).
  EXPECT_EQ(find_lane_extension(data), std::nullopt);

  touch(data / "extension" / "manifest.json");
  // KORVA_EXTENSION_DIR names a folder that has no manifest yet, and the search moves on to the
  // data folder.
  EXPECT_EQ(find_lane_extension(data), fs::canonical(data / "extension"));
  touch(named / "manifest.json");
  // Both folders qualify now, and the named one wins because it is tried first.
  EXPECT_EQ(find_lane_extension(data), fs::canonical(named));
  {
    // The named folder is taken in canonical form.
    EnvGuard dotted("KORVA_EXTENSION_DIR", (dir / "data" / ".." / "named" / ".").string());
    EXPECT_EQ(find_lane_extension(data), fs::canonical(named));
  }
  {
    EnvGuard empty("KORVA_EXTENSION_DIR", "");
    // An empty variable counts as unset, so the data folder is found again.
    EXPECT_EQ(find_lane_extension(data), fs::canonical(data / "extension"));
  }

  // A manifest that is a folder does not count.
  const fs::path program = dir / "bin" / "sub";
  // Two levels below the TempDir, so that "../../extensions/browser" and "../extensions/browser"
  // both stay inside it.
  fs::create_directories(program);
  EXPECT_EQ(lane_extension_dir(program), std::nullopt);
  // This creates a folder called manifest.json in the second place searched;
  // has_extension_manifest wants a regular file.
  fs::create_directories(program / "extensions/browser/manifest.json");
  EXPECT_EQ(lane_extension_dir(program), std::nullopt);
  touch(dir / "extensions/browser/manifest.json");
  // The expected path keeps "../..", since lane_extension_dir returns the joined path and does not
  // resolve it.
  EXPECT_EQ(lane_extension_dir(program), program / "../../extensions/browser");
  touch(dir / "bin/extensions/browser/manifest.json");
  // The third place has a manifest too, but the first one in the list still wins.
  EXPECT_EQ(lane_extension_dir(program), program / "../../extensions/browser");
}

TEST(LaneTest, FileUrlEscapesWhatAFileUrlDoesNotAllow) {
  struct Case {
    std::string path;
    std::string url;
  };
  // The cases go from a path that needs no change to "%", "#" and "?", which would otherwise
  // change the URL's meaning, then punctuation, UTF-8 and control bytes, and last the marks that
  // stay as they are. A two-byte letter becomes two escapes, "%C8%99".
  for (const Case& c : std::vector<Case>{
           {"/home/ann/.local/share/Halvion/Korva/lane/start.html",
            "file:///home/ann/.local/share/Halvion/Korva/lane/start.html"},
           {"/home/a b/#1/100%/why?/start.html", "file:///home/a%20b/%231/100%25/why%3F/start.html"},
           {"/d/\"<>\\^`{|}[]/s", "file:///d/%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D/s"},
           {"/d/\xC8\x99/\t\n\x7F", "file:///d/%C8%99/%09%0A%7F"},
           {"/d/a-b_c.d~e!$&'()*+,;=:@/s", "file:///d/a-b_c.d~e!$&'()*+,;=:@/s"},
       }) {
    EXPECT_EQ(file_url(c.path), c.url);
  }
}

TEST(LaneTest, CommandLine) {
  const fs::path profile = "/data/lane/profile";
  const std::vector<std::string> fixed = {"--user-data-dir=/data/lane/profile", "--no-first-run",
                                          "--no-default-browser-check", "--disable-sync", "--new-window"};
  struct Case {
    std::optional<std::string> test;
    std::optional<std::string> extra;
    std::vector<std::string> words;
  };
  // Only the last case yields words. "1 " with its trailing space is not "1", and in the last case
  // the mixed white space, also at both ends, gives three words and no empty one.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, "--a --b", {}},
           {"0", "--a --b", {}},
           {"1 ", "--a --b", {}},
           {"1", std::nullopt, {}},
           {"1", "", {}},
           {"1", "  --a\t--b=c d\n ", {"--a", "--b=c", "d"}},
       }) {
    SCOPED_TRACE(c.extra.value_or("(unset)"));
    EnvGuard test("KORVA_LANE_TEST", c.test);
    EnvGuard extra("KORVA_LANE_EXTRA_ARGS", c.extra);
    std::vector<std::string> expected = fixed;
    // The expected order is the fixed switches, the extension, the extra words and then the URL.
    expected.push_back("--load-extension=/ext");
    expected.insert(expected.end(), c.words.begin(), c.words.end());
    expected.push_back("file:///data/lane/start.html");
    EXPECT_EQ(lane_command_line(profile, fs::path("/ext"), "file:///data/lane/start.html"), expected);
  }
  // Unsetting this one variable is enough, because extra_words returns before it reads the other.
  EnvGuard test("KORVA_LANE_TEST", std::nullopt);
  std::vector<std::string> expected = fixed;
  expected.push_back("file:///s");
  // Without an extension the switch is left out altogether and not passed with an empty value.
  EXPECT_EQ(lane_command_line(profile, std::nullopt, "file:///s"), expected);
}

}  // namespace
}  // namespace korva
