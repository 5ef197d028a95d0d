#pragma once
// The update module's shared state (UpdaterState, GateState, the
// bundle-replaced flag), what it needs of the shell, and the status it
// publishes to the engine.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quilvo/app_config.hpp"
#include "quilvo/modules/https_client.hpp"
#include "quilvo/modules/bundle_install.hpp"
#include "quilvo/modules/task_runner.hpp"
#include "sound_core/engine/engine.hpp"
#include "sound_core/engine/shell_status.hpp"

namespace quilvo::modules {

struct StagedUpdate {
  std::string version;
  // Absent while the download runs; the verified archive once it has ended.
  std::optional<std::vector<std::uint8_t>> bytes;
};

struct UpdateOffer {
  std::string version;
  bool ready = false;  // the archive of exactly this version is verified and staged
  friend bool operator==(const UpdateOffer&, const UpdateOffer&) = default;
};

// Three parts, each behind its own mutex, never locked together.
struct UpdaterState {
  std::mutex staging_mu;
  std::optional<StagedUpdate> staging;
  std::mutex last_mu;
  std::optional<UpdateOffer> last;
  std::mutex note_mu;
  std::optional<std::string> note;
  // One install at a time.
  std::atomic<bool> install_running{false};
};

struct GateBlock {
  std::string version;  // the running version it was computed for
  std::string message;
  std::optional<std::string> url;
  friend bool operator==(const GateBlock&, const GateBlock&) = default;
};

struct GateState {
  std::mutex mu;
  std::optional<GateBlock> block;
};

// What the update module needs of the shell, bound at start-up.
struct ShellSeams {
  // The engine's sender from AppState; none while AppState is not registered.
  std::function<std::optional<sound_core::EngineSender>()> engine_sender;
  // `checkUpdates` from the shell's copy of the settings; unbound means the
  // default (true).
  std::function<bool()> check_updates_enabled;
  // The shell's restart (single-instance server closed, exit steps, execv of
  // the executable). Called from a task's thread: it must hand the work to
  // the main thread and return.
  std::function<void()> restart;
  // Tests only: runs between a status's snapshot and its send.
  std::function<void()> status_built;
};

// The updater component's settings beside the built-in configuration.
struct UpdaterOptions {
  std::optional<std::filesystem::path> ca_file;  // none: the system's certificates
  HttpLimits manifest_limits{std::chrono::seconds(10), std::chrono::seconds(30), 1, std::chrono::seconds(20),
                             64 * 1024};
  HttpLimits archive_limits{std::chrono::seconds(10), std::chrono::minutes(15), 1024, std::chrono::seconds(30),
                            std::uint64_t(256) << 20};
  // The release gate: 15 seconds for the whole request.
  HttpLimits gate_limits{std::chrono::seconds(15), std::chrono::seconds(15), 1, std::chrono::seconds(15),
                         64 * 1024};
  ExtractLimits extract_limits{};
  std::string platform;  // empty: this build's platform
};

struct UpdateTimings {
  std::chrono::milliseconds first_check{5'000};
  std::chrono::milliseconds check_interval{7'200'000};
  std::chrono::milliseconds gate_first{3'000};
  std::chrono::milliseconds gate_interval{7'200'000};
  std::chrono::milliseconds watch_interval{15'000};
};

// The update module's hold on the application: created once by the shell at
// start-up and kept to the end of the process; every task holds it shared.
struct UpdatesApp : std::enable_shared_from_this<UpdatesApp> {
  // The two states are the application's managed ones when given (looked up
  // through the handle by every part), else fresh ones.
  UpdatesApp(std::shared_ptr<UpdaterState> updater_state, std::shared_ptr<GateState> gate_state)
      : updater_owner(updater_state ? std::move(updater_state) : std::make_shared<UpdaterState>()),
        gate_owner(gate_state ? std::move(gate_state) : std::make_shared<GateState>()),
        updater(*updater_owner),
        gate(*gate_owner) {}

  AppConfig config;
  ShellSeams seams;
  std::filesystem::path executable;  // the running executable, as the system reports it
  std::filesystem::path bundle_dir;  // the folder the executable really lies in (bundle_dir_for_executable)
  UpdaterOptions options;
  UpdateTimings timings;

  std::shared_ptr<UpdaterState> updater_owner;
  std::shared_ptr<GateState> gate_owner;
  UpdaterState& updater;
  GateState& gate;
  // Set once, never cleared: the running executable's file changed on disk.
  std::atomic<bool> bundle_replaced{false};
  TaskRunner tasks;
  // Held while a status is built and sent, so an older snapshot never
  // overtakes a newer one on the channel.
  std::mutex publish_mu;

  static std::shared_ptr<UpdatesApp> create(AppConfig config, ShellSeams seams, std::filesystem::path executable,
                                            std::filesystem::path bundle_dir, UpdaterOptions options = {},
                                            UpdateTimings timings = {},
                                            std::shared_ptr<UpdaterState> updater_state = nullptr,
                                            std::shared_ptr<GateState> gate_state = nullptr);
};

// Builds a ShellStatus from the current state and sends it to the engine;
// nothing while AppState is not registered; a failed send is dropped.
void publish_shell_status(UpdatesApp& app);
// The status as publish_shell_status would build it now.
sound_core::ShellStatus current_shell_status(UpdatesApp& app);

// Replaces `last`, then publishes.
void set_last_update(UpdatesApp& app, UpdateOffer offer);
// Sets or clears the note; does not publish.
void set_update_note(UpdaterState& state, std::optional<std::string> note);
UpdaterState& updater_state(UpdatesApp& app);
std::unique_lock<std::mutex> lock_staging(UpdaterState& state);

inline constexpr const char* kNoteChecking = "Checking…";
inline constexpr const char* kNoteUpToDate = "Quilvo is up to date.";
inline constexpr const char* kNoteCheckFailed = "Couldn’t check for updates. Try again later.";

}  // namespace quilvo::modules
