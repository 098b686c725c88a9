#pragma once
// Where the service keeps its state. Its private folders are made by
// create_private_dir (core/foundation/files.hpp).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace korva {

// The data folder: KORVA_HOME exactly as given when it is set (not created,
// not checked); otherwise default_data_dir(). Computing it creates nothing.
std::filesystem::path data_dir();

// The per-user folder used when KORVA_HOME is not set: the folder named by
// LOCALAPPDATA, else XDG_DATA_HOME, else ~/.local/share, joined with
// Halvion/Korva. The shared temporary folder is never used: secrets live here.
std::filesystem::path default_data_dir();

// Why the folder cannot be taken as a data folder: it is there and holds
// entries, and not one of them is a file Korva makes (the owner key, the
// rules, the ledger, the service's files). None when the folder is missing,
// empty or already Korva's. Korva never writes into a folder of someone
// else's files.
std::optional<std::string> foreign_data_dir_reason(const std::filesystem::path& dir);

// Makes a folder of the person's private, whatever it was before: the folder
// itself 0700, and within it (through sub-folders, never through a link)
// every folder this account owns 0700 and every plain file 0600. Links,
// pipes and devices are left as they are. Fails, naming the path and its
// mode, when the folder belongs to another account or its mode cannot be
// set; a missing folder needs nothing.
std::expected<void, std::string> make_folder_private(const std::filesystem::path& dir);

// The person's home folder: HOME when set and not empty, else the one the
// user database gives; empty when neither does.
std::filesystem::path home_dir();

// The person's configuration folder: XDG_CONFIG_HOME when it names an
// absolute folder (the XDG rules ignore a relative one), else ~/.config;
// empty when there is no absolute home folder to put it under.
std::filesystem::path config_home_dir();

}  // namespace korva
