#include "core/platform/own_places.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/platform/user_protect.hpp"
#include "testing/temp_dir.hpp"

namespace korva {
namespace {

using testing::EnvGuard;
using testing::TempDir;

std::optional<OwnPlace> place_named(std::string_view what) {
  for (const OwnPlace& place : own_places()) {
    if (place.what == what) return place;
  }
  return std::nullopt;
}

// The place at the folder; the default data folder is listed as the data
// folder when nothing moves the data folder away from it.
std::optional<OwnPlace> place_at(const std::filesystem::path& folder) {
  for (const OwnPlace& place : own_places()) {
    if (place.folder == folder) return place;
  }
  return std::nullopt;
}

// Each place follows the setting that moves it, and is found through a
// link on its way by its real location.
TEST(OwnPlacesTest, EachPlaceMovesWithItsSettingAndIsResolvedThroughLinks) {
  TempDir dir;
  const std::filesystem::path real = dir.path() / "real";
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_directories(real);
  std::filesystem::create_directory_symlink(real, link);
  const std::filesystem::path canonical = std::filesystem::canonical(real);

  struct Case {
    const char* what;
    std::vector<std::pair<const char*, std::optional<std::string>>> settings;
    std::filesystem::path folder;    // under `link`
  };
  const std::string l = link.string();
  const Case cases[] = {
      {"data folder", {{"KORVA_HOME", l + "/data"}}, "data"},
      {"default data folder", {{"KORVA_HOME", std::nullopt}, {"LOCALAPPDATA", l + "/local"}}, "local/Halvion/Korva"},
      {"default data folder",
       {{"KORVA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", l + "/xdg-data"}},
       "xdg-data/Halvion/Korva"},
      {"default data folder",
       {{"KORVA_HOME", std::nullopt}, {"LOCALAPPDATA", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"HOME", l}},
       ".local/share/Halvion/Korva"},
      {"user key folder", {{"XDG_CONFIG_HOME", l + "/cfg"}}, "cfg/halvion-korva"},
      {"user key folder", {{"XDG_CONFIG_HOME", std::nullopt}, {"HOME", l + "/home"}}, "home/.config/halvion-korva"},
      {"lock folder", {{"XDG_RUNTIME_DIR", l + "/run"}}, "run/halvion-korva-locks"},
      // Without a runtime folder, the markers stay in the data folder.
      // Without a runtime folder the locks lie in the data folder, which
      // stands for them.
      {"data folder", {{"XDG_RUNTIME_DIR", std::nullopt}, {"KORVA_HOME", l + "/korva"}}, "korva"},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<EnvGuard>> guards;
    for (const auto& [name, value] : c.settings) guards.push_back(std::make_unique<EnvGuard>(name, value));
    const std::optional<OwnPlace> place = place_at(link / c.folder);
    ASSERT_TRUE(place.has_value()) << c.what << " " << c.folder;
    if (c.what != std::string_view("default data folder")) EXPECT_EQ(place->what, c.what);
    // Not made yet: resolved as far as it exists.
    EXPECT_EQ(place->resolved, canonical / c.folder) << c.what;
    // Made: the same.
    std::filesystem::create_directories(link / c.folder);
    EXPECT_EQ(place_at(link / c.folder)->resolved, canonical / c.folder) << c.what;
  }
}

TEST(OwnPlacesTest, TheProtectionKeyLiesInTheKeyFolder) {
  TempDir dir;
  EnvGuard config("XDG_CONFIG_HOME", dir.path().string());
  const std::optional<OwnPlace> place = place_named("user key folder");
  ASSERT_TRUE(place.has_value());
  EXPECT_EQ(user_protect_key_path().parent_path(), place->folder);
}

TEST(OwnPlacesTest, PlacesThatMeetAreListedOnce) {
  TempDir dir;
  EnvGuard home("HOME", dir.path().string());
  EnvGuard korva_home("KORVA_HOME", (dir.path() / ".local/share/Halvion/Korva").string());
  EnvGuard local("LOCALAPPDATA", std::nullopt);
  EnvGuard xdg("XDG_DATA_HOME", std::nullopt);
  const std::vector<OwnPlace> places = own_places();
  EXPECT_EQ(std::count_if(places.begin(), places.end(),
                          [&](const OwnPlace& p) { return p.folder == dir.path() / ".local/share/Halvion/Korva"; }),
            1);
}

TEST(OwnPlacesTest, ResolvedPlaceWorksOutDotsInTheMissingPart) {
  TempDir dir;
  const std::filesystem::path canonical = std::filesystem::canonical(dir.path());
  EXPECT_EQ(resolved_place(dir.path() / "a/../b/./c"), canonical / "b/c");
  EXPECT_EQ(resolved_place(""), std::filesystem::path());
}

}  // namespace
}  // namespace korva
