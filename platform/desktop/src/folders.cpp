/*
 * Works out per-application folders for logs, data and the runtime socket from a snapshot of the
 * environment. FolderEnvironment::from_process takes that snapshot, and the path functions read
 * only what they are given, so tests can pass any environment. Log and data folders prefer their
 * XDG variable and fall back under HOME. runtime_dir tries XDG_RUNTIME_DIR, then a private folder
 * under TMPDIR and /tmp, then a fresh temporary folder, gathering each refusal into one message.
 */
#include "platform/desktop/folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "platform/private_dir.hpp"

namespace platform::desktop {
namespace {

// An unset or relative value, such as "" or "run", counts as unset.
std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

// Checked again because a FolderEnvironment can also be filled in by hand.
bool usable(const std::optional<std::string>& s) { return s && !s->empty() && s->front() == '/'; }

}  // namespace

FolderEnvironment FolderEnvironment::from_process() {
  FolderEnvironment env;
  env.xdg_state_home = absolute_env("XDG_STATE_HOME");
  env.xdg_data_home = absolute_env("XDG_DATA_HOME");
  env.xdg_runtime_dir = absolute_env("XDG_RUNTIME_DIR");
  env.home = absolute_env("HOME");
  env.tmpdir = absolute_env("TMPDIR");
  env.uid = ::geteuid();
  return env;
}

PathResult app_log_dir(const std::string& identifier, const FolderEnvironment& env) {
  // With XDG_STATE_HOME=/s and identifier "app" this gives /s/app; without it, HOME=/h gives
  // /h/.local/state/app.
  if (usable(env.xdg_state_home)) return {std::filesystem::path(*env.xdg_state_home) / identifier, {}, {}};
  if (usable(env.home)) return {std::filesystem::path(*env.home) / ".local" / "state" / identifier, {}, {}};
  return {std::nullopt, "no home folder and no XDG_STATE_HOME", {}};
}

PathResult app_data_dir(const std::string& identifier, const FolderEnvironment& env) {
  if (usable(env.xdg_data_home)) return {std::filesystem::path(*env.xdg_data_home) / identifier, {}, {}};
  if (usable(env.home)) return {std::filesystem::path(*env.home) / ".local" / "share" / identifier, {}, {}};
  return {std::nullopt, "no home folder and no XDG_DATA_HOME", {}};
}

PathResult runtime_dir(const std::string& identifier, const FolderEnvironment& env, const FreshDirMaker& make_fresh) {
  std::string refused;
  // Joins reasons with "; ", so two refusals read "A; B".
  const auto note = [&refused](const std::string& why) { refused += (refused.empty() ? "" : "; ") + why; };
  if (usable(env.xdg_runtime_dir)) {
    // Shared or foreign, it would hand our launches to another user; so
    // would a folder above it that someone else can change.
    const std::filesystem::path written = std::filesystem::path(*env.xdg_runtime_dir).lexically_normal();
    std::string why;
    // The parent is checked first, and the place it returns is joined with the folder's name. An
    // empty reason from check_private_dir means the folder is accepted.
    if (const auto place = platform::check_shared_place(written.parent_path(), env.uid, why)) {
      const std::filesystem::path dir = *place / written.filename();
      why = platform::check_private_dir(dir, env.uid);
      if (why.empty()) return {dir, {}, {}};
    }
    note("XDG_RUNTIME_DIR refused: " + why);
  }
  std::vector<std::filesystem::path> bases;
  if (usable(env.tmpdir)) bases.emplace_back(*env.tmpdir);
  // TMPDIR is tried first, and /tmp is added unless TMPDIR is already /tmp, so /tmp is never tried
  // twice.
  if (bases.empty() || bases.front() != "/tmp") bases.emplace_back("/tmp");
  // For uid 1000 and identifier "app" the name is "app-1000".
  const std::string name = identifier + "-" + std::to_string(env.uid);
  for (const auto& base : bases) {
    PathResult dir = private_dir(base / name, env.uid);
    if (dir) {
      // Earlier refusals travel as a warning, because a folder was still found.
      dir.warning = refused;
      return dir;
    }
    note(dir.error);
  }
  // Last resort: a folder only this process knows, so the program starts.
  std::string error;
  const std::string prefix = identifier + "-";
  if (auto made = make_fresh ? make_fresh(bases.front(), prefix, error)
                             : platform::make_temp_dir(bases.front(), prefix, error)) {
    note("using " + made->string() + " for this run");
    // The last field marks the folder as made for this run only, so the caller removes it when it
    // is done.
    return {*made, {}, refused, true};
  }
  note(error);
  // With nothing left to try, every gathered reason becomes the error.
  return {std::nullopt, refused, {}};
}

PathResult private_dir(const std::filesystem::path& dir, uid_t uid) {
  std::string error;
  auto made = platform::make_private_dir(dir, uid, error);
  if (!made) return {std::nullopt, std::move(error), {}};
  return {std::move(*made), {}, {}};
}

}  // namespace platform::desktop
