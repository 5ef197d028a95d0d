#pragma once
// The audio engine's thread, its channel and its loop. One thread,
// "quilvo-engine", owns every piece of audio state; everything else reaches
// it through EngineMessage values on its channel.
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/clock.hpp"
#include "platform/core_audio.hpp"
#include "platform/core_audio_types.hpp"
#include "sound_core/engine/engine_channel.hpp"
#include "sound_core/settings/settings_file.hpp"
#include "sound_core/engine/shell_status.hpp"

namespace platform {
struct Platform;
}

namespace sound_core {

struct SoundView;
struct EngineState;

// One value on the engine's channel.
struct EngineMessage {
  // A UI event object, dispatched on its "type".
  struct UiEvent {
    nlohmann::json event;
  };
  // Sent by the property listeners; it only ends the wait.
  struct AudioChanged {};
  // 0 volume up, 1 volume down, 7 mute.
  struct VolumeKey {
    std::int32_t code = 0;
  };
  // The whole current state of the shell's update and gate tasks.
  using ShellStatus = sound_core::ShellStatus;
  // Ends the loop once the queue is empty.
  struct Shutdown {};

  using Value = std::variant<UiEvent, AudioChanged, VolumeKey, ShellStatus, Shutdown>;
  Value value;

  template <typename T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, EngineMessage>)
  EngineMessage(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose
};

using EngineSender = Sender<EngineMessage>;
using EngineReceiver = Receiver<EngineMessage>;

// Called on the engine thread with each new view.
using ViewHook = std::function<void(const SoundView&)>;

// The stack the engine thread is started with.
inline constexpr std::size_t engine_stack_size = std::size_t(2) * 1024 * 1024;

// A joinable thread started with a chosen stack size (std::thread cannot
// take one). Dropped without join, the thread is detached and runs on.
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(pthread_t thread) : thread_(thread), joinable_(true) {}
  JoinHandle(JoinHandle&& o) noexcept : thread_(o.thread_), joinable_(std::exchange(o.joinable_, false)) {}
  JoinHandle& operator=(JoinHandle&& o) noexcept {
    if (this != &o) {
      detach();
      thread_ = o.thread_;
      joinable_ = std::exchange(o.joinable_, false);
    }
    return *this;
  }
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle() { detach(); }

  bool joinable() const { return joinable_; }
  void join() {
    if (joinable_) (void)pthread_join(thread_, nullptr);
    joinable_ = false;
  }
  void detach() {
    if (joinable_) (void)pthread_detach(thread_);
    joinable_ = false;
  }

 private:
  pthread_t thread_{};
  bool joinable_ = false;
};

// Runs `body` on a thread as the engine runs: with `engine_stack_size` and
// an alternate signal stack, so an overflow still reaches the crash log.
// Ends the process when no thread can be started.
JoinHandle start_engine_thread(std::function<void()> body);

// The engine thread's join handle, taken once by the shell at exit.
struct EngineThread {
  std::mutex mu;
  std::optional<JoinHandle> handle;
};

// What the shell keeps of the engine.
struct EngineHandle {
  EngineSender tx;
  std::filesystem::path settings_dir;
  std::shared_ptr<std::atomic<bool>> volume_keys_active;
  std::shared_ptr<EngineThread> thread;

  // Takes the join handle out (once; later calls give nothing).
  std::optional<JoinHandle> take_thread() const;
};

// What spawn_engine moves into the new thread.
struct EngineStart {
  EngineSender listener_sender;  // the engine's own; only used as listener client data
  EngineReceiver receiver;
  std::filesystem::path settings_dir;
  std::string version;
  ViewHook view_hook;
  SettingsHook settings_hook;
  std::shared_ptr<std::atomic<bool>> volume_keys_active;
};

// One property listener that was added and must be removed again.
struct ListenerRegistration {
  platform::AudioObjectPropertyListenerProc callback = nullptr;
  void* client_data = nullptr;
  platform::AudioObjectID object = 0;
  platform::AudioObjectPropertyAddress address{};

  friend bool operator==(const ListenerRegistration&, const ListenerRegistration&) = default;
};

// Starts the engine thread. The platform (with its clock) must outlive the
// engine thread (the shell joins it at exit). A thread that cannot be
// started is a fatal error whose text begins "engine thread".
EngineHandle spawn_engine(std::filesystem::path settings_dir, std::string version, ViewHook view_hook,
                          SettingsHook settings_hook, platform::Platform& platform);

// Sends `Shutdown`, then takes the join handle and joins the thread.
void shutdown_engine(const EngineHandle& handle);

// Parses `text` as JSON and sends it as a UI event; text that is not JSON is
// logged ("bad UI event {}: {}") and dropped.
void send_ui_event(const EngineHandle& handle, std::string_view text);

// Sends the UI event {"type": "toggleMic"}.
void toggle_mic(const EngineHandle& handle);

// The engine thread's body: the start sequence, the loop and the teardown.
void engine_main(EngineStart start, platform::Platform& platform);

// The start sequence alone (stale devices, settings, responsible-process
// look-up, system listeners, first SettingsHook call); the state it builds
// runs in engine_loop. The receiver stays in `start`.
std::unique_ptr<EngineState> engine_start(EngineStart& start, platform::Platform& platform);

// Runs passes until the engine stops; returns after the teardown.
void engine_loop(EngineState& state, EngineReceiver& receiver);

// One pass of the loop: wait until a message or the deadline, drain, then
// tick, or run the teardown after a Shutdown or a closed channel. Returns
// false once the engine has stopped.
bool engine_pass(EngineState& state, EngineReceiver& receiver);

// The wait's deadline: 0.5 s after `now` with the panel open, else 1.5 s.
platform::Instant loop_deadline(const EngineState& state, platform::Instant now);

// Handles one message; nothing thrown leaves it.
void handle_message(EngineState& state, EngineMessage message);

// The teardown, in its fixed order; the receiver is dropped last.
void engine_teardown(EngineState& state, EngineReceiver& receiver);

// The property listener procedure: sends AudioChanged through the boxed
// sender in `client_data`; always returns 0.
platform::OSStatus on_property_changed(platform::AudioObjectID object, std::uint32_t address_count,
                                       const platform::AudioObjectPropertyAddress* addresses, void* client_data);

std::optional<ListenerRegistration> add_property_listener(platform::Platform& platform,
                                                          platform::AudioObjectID object,
                                                          const platform::AudioObjectPropertyAddress& address,
                                                          void* client_data);

// Removes each registration (statuses ignored) and empties the list.
void remove_property_listeners(platform::Platform& platform, std::vector<ListenerRegistration>& list);

// Records the first unsaved change of `settings`.
void mark_changed(EngineState& state);

// save_settings on the engine's own settings record; `force` skips the
// debounce (events that save at once, and the teardown).
void save_engine_settings(EngineState& state, platform::Instant now, bool force);

// One pass over the system, all eleven steps in order; nothing thrown
// leaves it.
void tick(EngineState& state, platform::Instant now);

// Destroys every device whose UID begins with the prefix above; the
// engine's first start step.
void destroy_stale_devices(platform::Platform& platform);

}  // namespace sound_core
