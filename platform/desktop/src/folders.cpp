#include "platform/desktop/folders.hpp"

#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "platform/private_dir.hpp"

namespace platform::desktop {
namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return std::string(v);
}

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
  if (usable(env.xdg_state_home)) return {std::filesystem::path(*env.xdg_state_home) / identifier, {}};
  if (usable(env.home)) return {std::filesystem::path(*env.home) / ".local" / "state" / identifier, {}};
  return {std::nullopt, "no home folder and no XDG_STATE_HOME"};
}

PathResult app_data_dir(const std::string& identifier, const FolderEnvironment& env) {
  if (usable(env.xdg_data_home)) return {std::filesystem::path(*env.xdg_data_home) / identifier, {}};
  if (usable(env.home)) return {std::filesystem::path(*env.home) / ".local" / "share" / identifier, {}};
  return {std::nullopt, "no home folder and no XDG_DATA_HOME"};
}

PathResult runtime_dir(const std::string& identifier, const FolderEnvironment& env) {
  if (usable(env.xdg_runtime_dir)) return {std::filesystem::path(*env.xdg_runtime_dir), {}};
  const std::filesystem::path tmp = usable(env.tmpdir) ? *env.tmpdir : "/tmp";
  return private_dir(tmp / (identifier + "-" + std::to_string(env.uid)), env.uid);
}

PathResult private_dir(const std::filesystem::path& dir, uid_t uid) {
  std::string error = platform::make_private_dir(dir, uid);
  if (!error.empty()) return {std::nullopt, std::move(error)};
  return {dir, {}};
}

}  // namespace platform::desktop
