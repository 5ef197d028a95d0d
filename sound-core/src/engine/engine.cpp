/*
 * Runs the engine on a thread of its own. spawn_engine starts a pthread running engine_main, which
 * builds the EngineState in engine_start, loops in engine_loop and tears down on shutdown or when
 * the channel closes. Other threads reach the engine only through the channel: UI events, volume
 * keys, shell status, shutdown, and the AudioChanged wakes posted by platform property listeners.
 * Each engine_pass waits for one message up to a deadline, drains the rest and then runs one tick.
 * Every step of the tick runs under guarded, so a throwing step does not stop the steps after it.
 */
#include "sound_core/engine/engine.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/signal_stack.hpp"
#include "sound_core/engine/engine_state.hpp"
#include "sound_core/engine/engine_steps.hpp"
#include "sound_core/log.hpp"
#include "sound_core/settings/settings_file.hpp"

namespace sound_core {

namespace {

using platform::AudioObjectID;
using platform::AudioObjectPropertyAddress;

// The wait between ticks while the panel is open; idle_wait applies at all other times.
constexpr auto panel_wait = std::chrono::milliseconds(500);
constexpr auto idle_wait = std::chrono::milliseconds(1500);

auto logger() { return log::get("sound_core::engine"); }

// Runs one step or handler; whatever it throws is logged and the engine
// carries on with the next one.
template <typename F>
void guarded(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    logger()->error("{} failed: {}", what, log::outside(e.what()));
  } catch (...) {
    logger()->error("{} failed: unknown error", what);
  }
}

constexpr AudioObjectPropertyAddress system_address(platform::AudioObjectPropertySelector selector) {
  return {selector, platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
}

}  // namespace

// ---- Handle and senders ----

std::optional<JoinHandle> EngineHandle::take_thread() const {
  // Moves the join handle out under the cell's lock, so only the first caller gets it. Later
  // calls, and a handle without a cell, get nullopt.
  if (!thread) return std::nullopt;
  std::lock_guard lk(thread->mu);
  std::optional<JoinHandle> out = std::move(thread->handle);
  thread->handle.reset();
  return out;
}

namespace {

// Logs through the logger if it can and swallows anything the logger throws. It then writes to
// stderr and aborts, so the message gets out even when logging itself fails.
[[noreturn]] void engine_thread_fatal(const std::string& why) {
  try {
    logger()->critical("engine thread could not be started: {}", why);
  } catch (...) {
  }
  std::fprintf(stderr, "engine thread could not be started: %s\n", why.c_str());
  std::abort();
}

// Takes ownership of the heap std::function passed in by start_engine_thread, so it is freed when
// the body returns. The SignalStack object lives for the whole body.
void* engine_thread_entry(void* arg) {
  const platform::SignalStack signal_stack;
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(arg));
  pthread_setname_np(pthread_self(), "quilvo-engine");
  (*body)();
  return nullptr;
}

}  // namespace

// std::thread cannot choose a stack size; the engine's is fixed at 2 MiB so
// that it does not depend on the process's stack limit.
JoinHandle start_engine_thread(std::function<void()> body) {
  pthread_attr_t attr;
  // A failure to init the attributes is fatal at once. A failed stack-size set skips
  // pthread_create and reaches the same fatal path below.
  if (int rc = pthread_attr_init(&attr); rc != 0) engine_thread_fatal(std::generic_category().message(rc));
  int rc = pthread_attr_setstacksize(&attr, engine_stack_size);
  // The body lives on the heap, because the new thread may still be reading it after this function
  // returns.
  auto payload = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, &engine_thread_entry, payload.get());
  (void)pthread_attr_destroy(&attr);
  if (rc != 0) engine_thread_fatal(std::generic_category().message(rc));
  (void)payload.release();  // the thread owns it now
  return JoinHandle(thread);
}

EngineHandle spawn_engine(std::filesystem::path settings_dir, std::string version, ViewHook view_hook,
                          SettingsHook settings_hook, platform::Platform& platform) {
  // A copy of tx goes into the start record and the original into the returned handle, so both
  // feed the same channel.
  auto [tx, rx] = make_channel<EngineMessage>();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // std::function needs a copyable callable; the start record is moved in
  // through a shared cell and taken out once on the engine thread.
  auto start = std::make_shared<EngineStart>(EngineStart{tx, std::move(rx), settings_dir, std::move(version),
                                                         std::move(view_hook), std::move(settings_hook), flag});
  auto cell = std::make_shared<EngineThread>();
  // The lambda holds platform by reference, so the platform must outlive the engine thread;
  // shutdown_engine joins that thread.
  JoinHandle thread = start_engine_thread([start, &platform]() mutable {
    EngineStart own = std::move(*start);
    start.reset();
    engine_main(std::move(own), platform);
  });
  {
    // The handle is stored under the same lock that take_thread takes.
    std::lock_guard lk(cell->mu);
    cell->handle = std::move(thread);
  }
  return EngineHandle{std::move(tx), std::move(settings_dir), std::move(flag), std::move(cell)};
}

// The send result is ignored, because the engine may already have closed its receiver; the join
// then waits for teardown to finish. A second call finds no thread and returns.
void shutdown_engine(const EngineHandle& handle) {
  (void)handle.tx.send(EngineMessage::Shutdown{});
  if (auto thread = handle.take_thread(); thread && thread->joinable()) thread->join();
}

// Invalid JSON is logged and dropped, so only parsed events reach the engine.
void send_ui_event(const EngineHandle& handle, std::string_view text) {
  nlohmann::json event;
  try {
    event = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    logger()->warn("bad UI event {}: {}", log::outside(text), log::outside(e.what()));
    return;
  }
  (void)handle.tx.send(EngineMessage::UiEvent{std::move(event)});
}

void toggle_mic(const EngineHandle& handle) {
  (void)handle.tx.send(EngineMessage::UiEvent{nlohmann::json{{"type", "toggleMic"}}});
}

// ---- Listeners ----

platform::OSStatus on_property_changed(AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*,
                                       void* client_data) {
  // client_data is the EngineSender registered through add_property_listener. Each change only
  // queues an AudioChanged wake, and the callback returns 0 on every path.
  if (client_data == nullptr) return 0;
  try {
    (void)static_cast<const EngineSender*>(client_data)->send(EngineMessage::AudioChanged{});
  } catch (...) {
    // A listener thread must never see an exception; the wake is just lost.
  }
  return 0;
}

// On success it keeps the callback, client_data, object and address, because removal needs the
// same four. A refused registration yields nullopt and is not kept.
std::optional<ListenerRegistration> add_property_listener(platform::Platform& platform, AudioObjectID object,
                                                          const AudioObjectPropertyAddress& address,
                                                          void* client_data) {
  if (platform.audio.AudioObjectAddPropertyListener(object, &address, &on_property_changed, client_data) != 0)
    return std::nullopt;
  return ListenerRegistration{&on_property_changed, client_data, object, address};
}

// Removal failures are ignored, and the list is emptied in any case.
void remove_property_listeners(platform::Platform& platform, std::vector<ListenerRegistration>& list) {
  for (const auto& r : list)
    (void)platform.audio.AudioObjectRemovePropertyListener(r.object, &r.address, r.callback, r.client_data);
  list.clear();
}

// Runs each tick, but re-registers only when the default output differs from the one last
// followed. The old listeners go first; with no default, none are added, and an address that fails
// to register is skipped.
void follow_default_output(EngineState& state) {
  const auto current = default_output_device(state.platform.audio);
  if (current == state.listened_output) return;
  remove_property_listeners(state.platform, state.output_listeners);
  state.listened_output = current;
  if (!current) return;
  const auto out = platform::kAudioObjectPropertyScopeOutput;
  const AudioObjectPropertyAddress addresses[] = {
      {platform::kAudioDevicePropertyVolumeScalar, out, 0},
      {platform::kAudioDevicePropertyVolumeScalar, out, 1},
      {platform::kAudioDevicePropertyVolumeScalar, out, 2},
      {platform::kAudioDevicePropertyMute, out, 0},
  };
  for (const auto& a : addresses)
    if (auto r = add_property_listener(state.platform, *current, a, state.listener_sender.get()))
      state.output_listeners.push_back(*r);
}

// ---- Start ----

void destroy_stale_devices(platform::Platform& platform) {
  // Destroys any aggregate device already present whose UID starts with own_device_prefix, before
  // the engine makes taps of its own.
  for (AudioObjectID id : device_ids(platform.audio)) {
    auto uid = device_uid(platform.audio, id);
    if (uid && uid->starts_with(own_device_prefix)) (void)platform.audio.AudioHardwareDestroyAggregateDevice(id);
  }
}

std::unique_ptr<EngineState> engine_start(EngineStart& start, platform::Platform& platform) {
  auto state = std::make_unique<EngineState>(platform);

  guarded("stale device clean-up", [&] { destroy_stale_devices(platform); });

  // The load never fails; should it throw all the same, the engine runs on
  // the defaults, as it does for an unreadable file.
  state->settings_path = start.settings_dir / settings_file_name;
  guarded("settings load", [&] {
    auto loaded = load_settings(start.settings_dir);
    if (!loaded.link_refused.empty())
      logger()->warn("settings file {} is a link that is not followed ({}); the settings start from the defaults",
                     log::outside(loaded.path.string()), log::outside(loaded.link_refused, 1024));
    state->settings_path = std::move(loaded.path);
    state->saved_settings = std::move(loaded.settings);
    state->settings_file_unreadable = loaded.unreadable;
  });
  // From here on settings is the copy that gets edited, while saved_settings stays as loaded; both
  // are passed to save_settings.
  state->settings = state->saved_settings;

  guarded("responsible-process look-up",
          [&] { init_resolver(state->resolver, platform.system, state->settings.group_helpers); });

  // Listeners keep a raw pointer to this sender, so it must stay alive until engine_teardown
  // removes them.
  state->listener_sender = std::make_unique<EngineSender>(std::move(start.listener_sender));
  // A failed registration is skipped, and that change is then noticed only at the next timed tick.
  for (auto selector : {platform::kAudioHardwarePropertyDevices, platform::kAudioHardwarePropertyDefaultOutputDevice,
                        platform::kAudioHardwarePropertyDefaultInputDevice,
                        platform::kAudioHardwarePropertyProcessObjectList}) {
    if (auto r = add_property_listener(platform, platform::kAudioObjectSystemObject, system_address(selector),
                                       state->listener_sender.get()))
      state->system_listeners.push_back(*r);
  }

  state->view_hook = std::move(start.view_hook);
  state->settings_hook = std::move(start.settings_hook);
  // Without a flag from the caller, the engine uses one of its own.
  state->volume_keys_active = start.volume_keys_active ? std::move(start.volume_keys_active)
                                                       : std::make_shared<std::atomic<bool>>(false);
  state->shell_status.version = start.version;

  if (state->settings_hook) guarded("settings hook", [&] { state->settings_hook(nullptr, state->saved_settings); });
  return state;
}

void engine_main(EngineStart start, platform::Platform& platform) {
  auto state = engine_start(start, platform);
  // engine_loop returns only after engine_teardown, so the state is destroyed with its listeners
  // already removed.
  engine_loop(*state, start.receiver);
  state.reset();
}

// ---- Loop ----

platform::Instant loop_deadline(const EngineState& state, platform::Instant now) {
  // Example: a pass at time t waits until t + 500 ms while the panel is open, or until t + 1500 ms
  // otherwise.
  return now + (state.panel_open ? panel_wait : idle_wait);
}

void mark_changed(EngineState& state) {
  // Keeps the time of the first unsaved change; later calls leave it as it is.
  if (!state.dirty_since) state.dirty_since = state.clock.now();
}

void save_engine_settings(EngineState& state, platform::Instant now, bool force) {
  // force is true only at teardown; the tick passes false.
  const bool written = save_settings(state.settings_path, state.saved_settings, state.settings, state.dirty_since,
                                     state.settings_hook, now, force, {}, &state.settings_file_unreadable);
  // A failed save drops the user's unsaved changes, but the devices the
  // engine has already seen stay ranked: merged afresh by the next tick they
  // would count as a change again, and an unwritable folder would then fail
  // and warn on every tick while the device lists flicker.
  if (!written) keep_seen_devices(state);
}

void handle_message(EngineState& state, EngineMessage message) {
  // A throwing handler loses only its own message; the other messages in the pass are still
  // handled.
  guarded("message handler", [&] {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, EngineMessage::UiEvent>) {
            handle_ui_event(state, m.event);
          } else if constexpr (std::is_same_v<T, EngineMessage::AudioChanged>) {
            // Only ends the wait.
          } else if constexpr (std::is_same_v<T, EngineMessage::VolumeKey>) {
            handle_volume_key(state, m.code);
          } else if constexpr (std::is_same_v<T, ShellStatus>) {
            // A status without a version keeps the version already known.
            if (m.version.empty()) m.version = state.shell_status.version;
            state.shell_status = std::move(m);
          } else if constexpr (std::is_same_v<T, EngineMessage::Shutdown>) {
            state.quit_requested = true;
          }
        },
        message.value);
  });
}

void tick(EngineState& state, platform::Instant now) {
  ++state.tick_count;
  auto& audio = state.platform.audio;
  // Order matters. The device list is refreshed before anything reads it, merge_seen_devices_step
  // sets the unranked flags that priority_step reads, and priority runs before the microphone mute
  // and the taps. If list_devices throws, state.devices keeps the previous tick's list.
  guarded("permissions", [&] { poll_permissions(state, state.platform.permissions, now); });
  guarded("devices", [&] { state.devices = list_devices(audio); });
  guarded("default-output listeners", [&] { follow_default_output(state); });
  guarded("processes", [&] { scan_processes(state, audio, state.platform.system, now); });
  guarded("seen devices", [&] { merge_seen_devices_step(state); });
  guarded("priority", [&] { priority_step(state); });
  guarded("microphone mute", [&] { reapply_mic_mute(state); });
  guarded("taps", [&] { reconcile_taps(state, now); });
  guarded("volume keys", [&] { update_volume_keys_active(state); });
  guarded("settings save", [&] { save_engine_settings(state, now, false); });
  guarded("view", [&] {
    SoundView view = build_view(state, now);
    // The view hook fires only when the view differs from the last one sent.
    if (state.last_view && view_eq(*state.last_view, view)) return;
    if (state.view_hook) state.view_hook(view);
    state.last_view = std::move(view);
  });
}

// Listeners are removed before the sender they point to is reset. Taps are cleared next,
// microphones are restored only if muted, and the settings are saved with force before the
// receiver closes.
void engine_teardown(EngineState& state, EngineReceiver& receiver) {
  guarded("listener removal", [&] {
    remove_property_listeners(state.platform, state.system_listeners);
    remove_property_listeners(state.platform, state.output_listeners);
  });
  state.listener_sender.reset();
  guarded("tap teardown", [&] { clear_taps(state); });
  if (state.mic_muted)
    guarded("microphone restore", [&] { restore_input_devices(state, list_devices(state.platform.audio)); });
  guarded("settings save", [&] { save_engine_settings(state, state.clock.now(), true); });
  receiver.close();
}

bool engine_pass(EngineState& state, EngineReceiver& receiver) {
  const auto deadline = loop_deadline(state, state.clock.now());
  // Waits for one message or the deadline, then drains everything queued, so a burst of messages
  // costs a single tick.
  auto first = receiver.recv_until(deadline, state.clock);
  // A closed channel tears down just as a shutdown message does.
  if (first.status == RecvStatus::Closed) {
    engine_teardown(state, receiver);
    return false;
  }
  if (first.status == RecvStatus::Value) handle_message(state, std::move(*first.value));
  for (;;) {
    auto next = receiver.try_recv();
    if (next.status != RecvStatus::Value) break;
    handle_message(state, std::move(*next.value));
  }
  if (state.quit_requested) {
    engine_teardown(state, receiver);
    return false;
  }
  // A tick runs after every pass that does not quit, whether the pass woke for a message or at the
  // deadline.
  tick(state, state.clock.now());
  return true;
}

void engine_loop(EngineState& state, EngineReceiver& receiver) {
  while (engine_pass(state, receiver)) {
  }
}

}  // namespace sound_core
