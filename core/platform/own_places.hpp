#pragma once
// The places this system keeps its files in, by where they are: the one
// list that the classifier, the file tools' checks and the tool share, so
// that a setting that moves a place moves its protection with it.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korva {

// One of the guard's own places.
struct OwnPlace {
  // What the place is, for messages and tests ("data folder", "user key
  // folder", ...).
  std::string_view what;
  // The folder as the settings give it.
  std::filesystem::path folder;
  // The same folder with every link on its way followed. A folder that is
  // not there yet is resolved as far as it exists, with the rest of its
  // path added, so that it is found wherever it will be made.
  std::filesystem::path resolved;
};

// Every folder the service and the `korva` tool keep files in, read from
// the environment now:
//  - the data folder (KORVA_HOME, else the per-user default), which also
//    holds the broker's CA key and vault, the second-key holders' folders,
//    the installation manifests and the agents' token files;
//  - the per-user default data folder, when KORVA_HOME points elsewhere;
//  - the folder of the per-user protection key under the configuration
//    folder (XDG_CONFIG_HOME, else ~/.config);
//  - the run lock folder (XDG_RUNTIME_DIR, else TMPDIR or /tmp).
// Places that lead to the same folder are listed once.
std::vector<OwnPlace> own_places();

// The environment variables the list is made from: when none of them
// changed, neither did the list.
inline constexpr const char* kOwnPlaceSettings[] = {"KORVA_HOME",      "LOCALAPPDATA",    "XDG_DATA_HOME", "HOME",
                                                    "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"};

// The path with every link on its way followed; the part that does not
// exist yet is added as written ("." and ".." worked out). A relative path
// is taken from the working folder.
std::filesystem::path resolved_place(const std::filesystem::path& path);

}  // namespace korva
