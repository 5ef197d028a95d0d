#pragma once
// The application's built-in configuration: fixed at build time, built once
// at start and read-only afterwards. The user's own settings are elsewhere
// (settings.toml).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/private_dir.hpp"
#include "quilvo/semver.hpp"

namespace quilvo {

struct AppConfig {
  std::string product_name;
  std::string executable_name;
  Version version;  // every reader takes its text form, version.to_string()
  std::string identifier;
  std::vector<std::string> icons;  // bundle icon files, relative to the project
  // Settings for the framework's plugins by name: {"updater": {"endpoints":
  // [<manifest address>], "pubkey": <base64 of a minisign public-key file>}}.
  nlohmann::json plugins;
  std::string package_name;
  std::string authors;
  std::string description;
};

// The application's package information, offered beside the configuration.
struct PackageInfo {
  std::string product_name;
  Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The update settings this build was made with: the manifest's address,
// the minisign public key (base64 of its key file) and the certificates to
// trust, none standing for the system's.
struct UpdateSettings {
  std::string endpoint;
  std::string pubkey;
  std::optional<std::filesystem::path> ca_file;
};
// Defined in the library quilvo_update_settings, from the CMake settings
// QUILVO_UPDATE_ENDPOINT and QUILVO_MINISIGN_PUBKEY.
UpdateSettings built_in_update_settings();

// Builds the record from the constants of this build. Cannot fail.
AppConfig make_app_config();
PackageInfo package_info(const AppConfig& config);

// The bytes of one of config.icons (PNG, or ICNS for "icons/icon.icns"),
// drawn from our own artwork; none for any other name.
std::optional<std::vector<std::uint8_t>> icon_data(std::string_view icon);
// The PNG images the running application shows as its icon (32 and 128
// pixels), drawn from the same artwork.
std::vector<std::vector<std::uint8_t>> window_icon_images();

// What folder resolution needs of the process, passed in so tests can
// stand in for it.
struct FolderEnv {
  std::optional<std::string> xdg_data_home;  // $XDG_DATA_HOME
  std::optional<std::string> home;           // $HOME, else the user database
  std::optional<std::string> tmpdir;         // $TMPDIR
  std::filesystem::path system_tmp = "/tmp";  // where to go when $TMPDIR is unset or unsafe
  uid_t uid = 0;                             // effective user
  platform::WayRules rules = {};             // how folders on the way are judged: the system's

  static FolderEnv from_process();
};

struct FolderResult {
  std::optional<std::filesystem::path> path;
  std::string error;  // why no folder could be had; empty on success
  bool temporary = false;  // in the temporary folder: kept until the system clears it
  std::string refused = {};  // why the user's data folder was not used, if it was refused
  // The temporary folder the fall-back went to (a fresh folder, when the
  // per-user one fails, goes there too); none when no place was safe.
  std::optional<std::filesystem::path> temp_place = {};
  std::string passed_over = {};  // why $TMPDIR was not that place, if it was set
  explicit operator bool() const { return path.has_value(); }
};

// The settings folder (which holds settings.toml): the platform's application
// data place joined with the identifier, i.e. $XDG_DATA_HOME/<identifier> or
// ~/.local/share/<identifier>, created private (0700) when missing and
// refused unless it is a real directory of the user's that no one else can
// write, below folders only the user or root can change (a group of the
// user's alone counts as the user; `refused` says why). A link of the
// user's own in its place leads to the folder used, held to the same rules.
// Without a home folder, or with it refused, it falls back to a
// per-user folder in the temporary folder, "<tmp>/<identifier>-<uid>",
// created private (0700) and refused unless it is a real directory owned by
// the user and closed to everyone else, and marked `temporary`. <tmp> is
// $TMPDIR, else /tmp, the first that only the user and root can change
// (sticky and root's, as /tmp is, will do): with neither, there is no folder
// and no `temp_place`. `path` and `temp_place` are the paths checked, links
// and `..` resolved: the only ones safe to use.
FolderResult resolve_settings_dir(const AppConfig& config, const FolderEnv& env);

}  // namespace quilvo
