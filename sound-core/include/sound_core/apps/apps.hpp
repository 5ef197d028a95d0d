#pragma once
// Which processes take part in audio, which application each belongs to, and
// the per-tick groups of processes that share an application key.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "platform/core_audio_types.hpp"
#include "platform/system.hpp"

namespace platform {
class CoreAudio;
}

namespace sound_core {

// One process object as read in one tick.
struct AudioProcess {
  std::uint32_t object = 0;
  std::int32_t pid = 0;
  bool runs_output = false;
  bool runs_input = false;
  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

enum class AppKind { App, Process, System };

struct AppIdentity {
  std::string key;
  std::string name;
  std::optional<std::string> bundle_path;
  std::optional<std::string> bundle_id;
  AppKind kind = AppKind::System;
  friend bool operator==(const AppIdentity&, const AppIdentity&) = default;
};

struct AppGroup {
  AppIdentity identity;
  std::vector<std::uint32_t> objects;
  std::vector<std::int32_t> pids;
  bool runs_output = false;
  bool runs_input = false;
  friend bool operator==(const AppGroup&, const AppGroup&) = default;
};

// Name and identifier read from a bundle's property list.
struct BundleInfo {
  std::string name;
  std::optional<std::string> bundle_id;
  friend bool operator==(const BundleInfo&, const BundleInfo&) = default;
};

// A cached identity is only trusted for the same process object with the
// same executable path: a pid the system hands to a new process must not
// inherit the old one's application.
struct CachedIdentity {
  AppIdentity identity;
  std::uint32_t object = 0;
  std::optional<std::string> path;
};

struct AppResolver {
  std::unordered_map<std::string, BundleInfo> bundles;
  std::unordered_map<std::int32_t, CachedIdentity> by_pid;
  std::optional<platform::ResponsibleForPidFn> responsible_for_pid;
  bool group_helpers = true;
};

// The process part of the engine's state.
struct ProcessState {
  std::vector<AudioProcess> processes;
  std::vector<AppGroup> groups;
  std::unordered_map<std::string, platform::Instant> recently_playing;
  AppResolver resolver;
};

// Property lists larger than this count as unreadable.
inline constexpr std::size_t kMaxInfoPlistBytes = 1024 * 1024;

// Engine start: looks the responsibility function up and takes the setting.
void init_resolver(AppResolver& resolver, const platform::System& system, bool group_helpers);

// The system's process object list ('prs#'); empty when it cannot be read.
std::vector<platform::AudioObjectID> process_object_list(platform::CoreAudio& audio);
std::vector<AudioProcess> process_objects(platform::CoreAudio& audio,
                                          const std::vector<platform::AudioObjectID>& object_ids,
                                          std::int32_t own_pid);

std::optional<std::string> pid_path(const platform::System& system, std::int32_t pid);
std::int32_t parent_pid(const platform::System& system, std::int32_t pid);
std::optional<std::string> bundle_root(std::string_view path);
bool is_system_path(std::string_view path);
BundleInfo read_bundle_info(AppResolver& resolver, const std::string& bundle_path);
std::optional<AppIdentity> app_from_path(AppResolver& resolver, std::string_view path);
// For a bundle the user chose ("addCallApp"): needs an identifier.
std::optional<AppIdentity> resolve_app(AppResolver& resolver, std::string_view path);
// Always gives an identity; `object` is the process object the pid was read
// from. The identity lives in the resolver's cache until the pid's entry
// changes or goes.
const AppIdentity& identify_process(AppResolver& resolver, const platform::System& system, std::int32_t pid,
                                    std::uint32_t object);
void set_group_helpers(AppResolver& resolver, bool on);

// The tick's process step.
void scan_processes(ProcessState& state, platform::CoreAudio& audio, const platform::System& system,
                    platform::Instant now);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace sound_core
