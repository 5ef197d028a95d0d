#pragma once
// The application's standard folders, named after its identifier: the XDG
// base directories stand in for ~/Library/Logs and Application Support.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platform::desktop {

struct PathResult {
  std::optional<std::filesystem::path> path;
  std::string error;    // why there is no folder; empty on success
  std::string warning;  // why a later choice serves; empty for the first
  bool fresh = false;   // made for this process alone: its owner removes it
  explicit operator bool() const { return path.has_value(); }
};

// What folder resolution reads of the process, passed in so tests can stand
// in for it. Relative values count as unset, as the XDG rules ask.
struct FolderEnvironment {
  std::optional<std::string> xdg_state_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> home;  // $HOME only: no user-database guess
  std::optional<std::string> tmpdir;
  uid_t uid = 0;

  static FolderEnvironment from_process();
};

// $XDG_STATE_HOME/<identifier>, else ~/.local/state/<identifier>. Not created.
PathResult app_log_dir(const std::string& identifier, const FolderEnvironment& env);
// $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>. Not created.
PathResult app_data_dir(const std::string& identifier, const FolderEnvironment& env);
// A folder only this user can enter, for sockets and locks: $XDG_RUNTIME_DIR
// when it is a real directory of this user with mode 0700; else
// "<tmp>/<identifier>-<uid>" in $TMPDIR, then in /tmp, created 0700 and
// refused unless it is a real directory of this user closed to everyone
// else; else, with a warning, a fresh folder made by mkdtemp, marked
// `fresh` (no other process finds it by name; its maker removes it).
// `make_fresh`, when given, makes that last folder in place of
// platform::make_temp_dir (same arguments and contract): a caller's maker
// that notes it, so that every exit of the program removes it.
using FreshDirMaker = std::function<std::optional<std::filesystem::path>(
    const std::filesystem::path& base, const std::string& prefix, std::string& error)>;
PathResult runtime_dir(const std::string& identifier, const FolderEnvironment& env,
                       const FreshDirMaker& make_fresh = {});

// Creates `dir` 0700 when missing and checks that it is a real directory
// owned by `uid` and closed to group and others.
PathResult private_dir(const std::filesystem::path& dir, uid_t uid);

}  // namespace platform::desktop
