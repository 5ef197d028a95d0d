/*
 * Exercises the engine on the simulated machine: the message channel, the start sequence, the
 * loop's timing, message handling, listeners on the default output, view publishing, teardown
 * order, the spawned thread, and broken or hostile input. Most tests use EngineFixture in one of
 * two ways. Either they run single passes on the test thread through pass_after_wait, or they run
 * the loop on its own thread and drive it with advance and wait_idle. The manual clock alone
 * decides when a deadline has passed. The hooks record views and settings saves under the
 * fixture's mutex, and log::Capture lets tests check warnings by their text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "engine_fixture.hpp"
#include "sound_core/engine/engine_channel.hpp"
#include "sound_core/settings/settings_file.hpp"

namespace sound_core::test {
namespace {

using platform::kAudioHardwarePropertyDefaultOutputDevice;

// nlohmann::json::parse throws on malformed text, so only well-formed literals are passed here;
// the malformed case goes through send_ui_event instead.
EngineMessage ui(const char* json) { return EngineMessage::UiEvent{nlohmann::json::parse(json)}; }

// ---- Channel ----

TEST(EngineChannel, SendNeverBlocksAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  // Nothing receives during the loop, so ten thousand sends in a row succeeding shows that send
  // never waits for room.
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i));  // unbounded
  // Values come out in the order they were sent, so the first read gives 0.
  EXPECT_EQ(rx.try_recv().value, 0);
  // After close, sends fail even though thousands of values sent earlier were never read.
  rx.close();
  EXPECT_FALSE(tx.send(1));
  EXPECT_FALSE(tx.connected());
}

TEST(EngineChannel, ClosesOnlyWhenEverySenderIsDropped) {
  auto [tx, rx] = make_channel<int>();
  // The copy is held in an optional so the test can drop it at a chosen moment with reset.
  auto second = std::make_optional(tx);
  // Assigning an empty Sender drops the first handle. The copy still keeps the channel open, so
  // the read gives Empty rather than Closed.
  tx = Sender<int>();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  ASSERT_TRUE(second->send(7));
  second.reset();
  // What was queued is still delivered, then the channel reads as closed.
  EXPECT_EQ(rx.try_recv().value, 7);
  // Closed shows only after the last sender is gone and the queue is drained.
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Closed);
  platform::ManualClock clock;
  // The manual clock never moves here, so this call would hang if a closed channel waited for the
  // deadline instead of returning at once.
  EXPECT_EQ(rx.recv_until(clock.now() + 1h, clock).status, RecvStatus::Closed);
}

TEST(EngineChannel, WaitEndsAtTheClocksDeadlineNotBefore) {
  auto [tx, rx] = make_channel<int>();
  platform::ManualClock clock;
  const auto deadline = clock.now() + 1500ms;
  Received<int> got{RecvStatus::Empty, std::nullopt};
  // The waiter blocks in recv_until. got is read only after join, which is why it needs no lock.
  std::thread waiter([&] { got = rx.recv_until(deadline, clock); });
  // wait_idle is the sync point: it returns once the receiving side is blocked waiting.
  ASSERT_TRUE(tx.wait_idle());
  clock.advance(1499ms);
  // wake ends the wait without a value, so only the clock decides whether recv_until returns or
  // waits again.
  tx.wake();
  ASSERT_TRUE(tx.wait_idle());  // woke, looked at the clock, waits again
  // The clock now sits exactly at the deadline (1499 + 1 = 1500 ms), and that alone ends the wait.
  clock.advance(1ms);
  tx.wake();
  waiter.join();
  // The result is Timeout rather than Empty because no value was ever sent.
  EXPECT_EQ(got.status, RecvStatus::Timeout);
}

// ---- Start ----

TEST_F(EngineFixture, StartDestroysOnlyLeftoverOwnDevices) {
  // Three uids share a prefix. Only the first, which has further dot-separated parts after the
  // prefix, counts as a leftover to destroy. The bare prefix and the uid that only starts with the
  // same letters are kept.
  const auto stale = audio.add_device(output_device("com.morrant.quilvo.4242.1", "Quilvo"));
  const auto bare = audio.add_device(output_device("com.morrant.quilvo", "Not ours"));
  const auto other = audio.add_device(output_device("com.morrant.quilvox.1", "Not ours either"));
  // The journal is cleared so that the destroy calls counted below come from start_engine alone,
  // not from add_device.
  audio.clear_journal();
  start_engine();

  std::vector<platform::AudioObjectID> destroyed;
  // Every DestroyAggregateDevice entry is collected, so an extra destroy would show up as a second
  // element.
  for (const auto& e : audio.journal())
    if (e.call == sim::SimCall::DestroyAggregateDevice) destroyed.push_back(e.object);
  EXPECT_EQ(destroyed, std::vector<platform::AudioObjectID>{stale});
  (void)bare;
  (void)other;
}

TEST_F(EngineFixture, SettingsHookRunsOnceAtStartWithTheLoadedSettingsAfterTheListeners) {
  Settings on_disk;
  on_disk.show_in_dock = true;
  on_disk.open_at_login = false;
  // A false result means the write reported no error.
  ASSERT_FALSE(write_settings_file(dir / "settings.toml", settings_to_toml(on_disk)));

  start_engine();

  // The hook runs exactly once during start, with no old settings. listeners_at_call shows it runs
  // only after all four system listeners are registered.
  ASSERT_EQ(hook_calls.size(), 1u);
  EXPECT_FALSE(hook_calls[0].had_old);
  EXPECT_TRUE(hook_calls[0].now.show_in_dock);
  EXPECT_FALSE(hook_calls[0].now.open_at_login);
  EXPECT_EQ(hook_calls[0].listeners_at_call, 4u);  // dev#, dOut, dIn, prs#
  // The loaded settings count as saved, so no change is pending and no save is scheduled.
  EXPECT_TRUE(state->settings == state->saved_settings);
  EXPECT_FALSE(state->dirty_since);
  EXPECT_EQ(state->settings_path, dir / "settings.toml");
  EXPECT_EQ(state->shell_status.version, "1.0.2");
  // Start itself publishes no view; the first view comes with the first tick.
  EXPECT_EQ(view_count(), 0u);
}

TEST_F(EngineFixture, AFailedListenerRegistrationIsLeftOut) {
  // The injected failure targets only the listener for the default-output property on the system
  // object.
  audio.inject_failure({sim::SimCall::AddPropertyListener, platform::kAudioObjectSystemObject,
                        kAudioHardwarePropertyDefaultOutputDevice, {}, {}, -1, false});
  start_engine();
  // Start goes on without the failed registration. Only the three that succeeded are kept, so
  // teardown never removes a listener that was never added.
  ASSERT_EQ(state->system_listeners.size(), 3u);
  for (const auto& r : state->system_listeners)
    EXPECT_NE(r.address.mSelector, kAudioHardwarePropertyDefaultOutputDevice);
}

// ---- The loop's timing ----

TEST_F(EngineFixture, FirstTickComesOneAndAHalfSecondsAfterStart) {
  start_engine();
  run_loop();
  // At 1499 ms the first wait has not yet ended, so nothing has ticked or been published.
  advance(1499ms);
  EXPECT_EQ(state->tick_count, 0u);
  EXPECT_EQ(view_count(), 0u);
  // At exactly 1500 ms the tick runs, and it publishes the first view.
  advance(1ms);
  EXPECT_EQ(state->tick_count, 1u);
  EXPECT_EQ(view_count(), 1u);
}

TEST_F(EngineFixture, WithThePanelOpenTheWaitIsHalfASecond) {
  start_engine();
  run_loop();
  // Any message ends the wait, so opening the panel gives an immediate tick (count 1). From then
  // on the wait is 500 ms.
  ASSERT_TRUE(tx.send(ui(R"({"type":"panel","open":true})")));
  ASSERT_TRUE(tx.wait_idle());
  EXPECT_EQ(state->tick_count, 1u);  // a message makes a tick follow at once
  // After 499 ms the count is still 1; one more millisecond brings the second tick.
  advance(499ms);
  EXPECT_EQ(state->tick_count, 1u);
  advance(1ms);
  EXPECT_EQ(state->tick_count, 2u);

  // Closing the panel also ticks at once (count 3). The wait is then 1500 ms again, counted from
  // that tick: after 500 ms nothing has happened, and after another 1000 ms the fourth tick runs.
  ASSERT_TRUE(tx.send(ui(R"({"type":"panel","open":false})")));
  ASSERT_TRUE(tx.wait_idle());
  EXPECT_EQ(state->tick_count, 3u);
  advance(500ms);
  EXPECT_EQ(state->tick_count, 3u);
  advance(1000ms);
  EXPECT_EQ(state->tick_count, 4u);
}

TEST_F(EngineFixture, EngineOutlivesTheShellsSender) {
  start_engine();
  tx = EngineSender();  // the shell dropped its handle without Shutdown
  // pass_after_wait sends through the engine's own listener_sender, so the channel stays open
  // without the shell's handle. Each pass returns true to keep running and ticks once.
  EXPECT_TRUE(pass_after_wait());
  EXPECT_TRUE(pass_after_wait());
  EXPECT_EQ(state->tick_count, 2u);
  // The engine keeps its own sender, so dropping the shell's handle does not close the channel.
  EXPECT_TRUE(state->listener_sender->connected());
}

// ---- Messages ----

TEST_F(EngineFixture, ShutdownQueuedBehindUiEventsRunsThemThenStopsWithoutATick) {
  start_engine();
  ASSERT_TRUE(tx.send(ui(R"({"type":"panel","open":true})")));
  ASSERT_TRUE(tx.send(ui(R"({"type":"panel","open":false})")));
  ASSERT_TRUE(tx.send(ui(R"({"type":"panel","open":true})")));
  ASSERT_TRUE(tx.send(EngineMessage::Shutdown{}));
  // A single pass drains the three events in order. When it reaches Shutdown it tears down and
  // returns false without ticking.
  EXPECT_FALSE(engine_pass(*state, start.receiver));
  EXPECT_TRUE(state->panel_open);  // every event before the Shutdown was handled
  EXPECT_EQ(state->tick_count, 0u);
  EXPECT_EQ(view_count(), 0u);
  // Teardown drops the receiver, so any later send fails.
  EXPECT_FALSE(tx.send(ui(R"({"type":"panel","open":false})")));  // receiver gone
}

TEST_F(EngineFixture, ShellStatusWithAnEmptyVersionKeepsTheVersionButTakesTheRest) {
  start_engine();
  const Settings settings_before = state->settings;
  ShellStatus s;
  s.update = UpdateView{"1.1.0", true};
  s.update_note = "Quilvo is up to date.";
  s.blocked = BlockedView{"withdrawn", std::nullopt};
  // handle_message is called directly with no loop running. An empty version keeps the current
  // one, while update, note and blocked are all replaced.
  handle_message(*state, s);
  EXPECT_EQ(state->shell_status.version, "1.0.2");
  EXPECT_EQ(state->shell_status.update, s.update);
  EXPECT_EQ(state->shell_status.update_note, s.update_note);
  EXPECT_EQ(state->shell_status.blocked, s.blocked);

  // Once the version is non-empty it is replaced too, and the reset blocked field clears the
  // stored one, so the whole status equals s.
  s.version = "1.0.3";
  s.blocked.reset();
  handle_message(*state, s);
  EXPECT_EQ(state->shell_status, s);
  // A shell status never changes the settings or marks them dirty, so it never causes a save.
  EXPECT_TRUE(state->settings == settings_before);
  EXPECT_FALSE(state->dirty_since);

  // It shows in the next view.
  ASSERT_TRUE(pass_after_wait());
  // The tick after the message builds a view that carries the new version and update.
  ASSERT_TRUE(state->last_view);
  EXPECT_EQ(state->last_view->settings_extra.version, "1.0.3");
  EXPECT_EQ(state->last_view->settings_extra.update, s.update);
}

TEST_F(EngineFixture, TextThatIsNotJsonNeverReachesTheEngine) {
  log::Capture cap;
  start_engine();
  // The handle wraps the fixture's tx, so anything it sends lands in start.receiver, which the
  // test reads directly.
  EngineHandle handle{tx, dir, std::make_shared<std::atomic<bool>>(false), nullptr};
  // The text fails to parse, so it is logged together with the parser's message and dropped before
  // it reaches the channel.
  send_ui_event(handle, "{not json");
  EXPECT_EQ(start.receiver.try_recv().status, RecvStatus::Empty);
  EXPECT_TRUE(cap.contains("bad UI event {not json: "));

  // toggle_mic goes through the same handle and arrives as a UiEvent whose only field is its type.
  toggle_mic(handle);
  auto got = start.receiver.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  const auto* event = std::get_if<EngineMessage::UiEvent>(&got.value->value);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->event, nlohmann::json({{"type", "toggleMic"}}));
}

TEST(EngineListener, PropertyListenerOnlySendsAndAlwaysReturnsZero) {
  auto [tx, rx] = make_channel<EngineMessage>();
  // The last argument is the client data. When it is null, the callback sends nothing and still
  // returns 0.
  EXPECT_EQ(on_property_changed(1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(rx.try_recv().status, RecvStatus::Empty);
  // With a sender as client data, the callback queues an AudioChanged wake.
  EXPECT_EQ(on_property_changed(1, 0, nullptr, &tx), 0);
  auto got = rx.try_recv();
  ASSERT_EQ(got.status, RecvStatus::Value);
  EXPECT_TRUE(std::holds_alternative<EngineMessage::AudioChanged>(got.value->value));
  // After close the send fails, but the callback's return value does not change.
  rx.close();
  EXPECT_EQ(on_property_changed(1, 0, nullptr, &tx), 0);  // dropped silently
}

// ---- Listeners on the default output ----

TEST_F(EngineFixture, DefaultOutputChangeWakesTheEngineAndMovesTheListeners) {
  start_engine();
  run_loop();
  // The first tick at 1500 ms starts following the default output, which is the speakers. Four
  // output listeners are registered on it.
  advance(1500ms);
  ASSERT_EQ(state->listened_output, speakers);
  ASSERT_EQ(state->output_listeners.size(), 4u);
  const auto ticks = state->tick_count;

  // The default output is switched in the simulator. flush_notifications then runs the listener
  // callbacks, and those wake the engine.
  ASSERT_TRUE(audio.set_default_device(kAudioHardwarePropertyDefaultOutputDevice, headset));
  audio.flush_notifications();
  ASSERT_TRUE(tx.wait_idle());

  EXPECT_GT(state->tick_count, ticks);  // woken without the clock moving
  EXPECT_EQ(state->listened_output, headset);
  ASSERT_EQ(state->output_listeners.size(), 4u);
  // The expected order is the volume on elements 0, 1 and 2, then mute on element 0, all in output
  // scope.
  const platform::AudioObjectPropertyAddress expected[] = {
      {platform::kAudioDevicePropertyVolumeScalar, platform::kAudioObjectPropertyScopeOutput, 0},
      {platform::kAudioDevicePropertyVolumeScalar, platform::kAudioObjectPropertyScopeOutput, 1},
      {platform::kAudioDevicePropertyVolumeScalar, platform::kAudioObjectPropertyScopeOutput, 2},
      {platform::kAudioDevicePropertyMute, platform::kAudioObjectPropertyScopeOutput, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(state->output_listeners[i].object, headset);
    EXPECT_EQ(state->output_listeners[i].address, expected[i]);
  }
  // The count of 8 is the four system listeners plus the four now on the headset.
  EXPECT_EQ(audio.listener_count(), 8u);  // none left on the speakers

  // A volume change made elsewhere on the new default wakes the engine too.
  const auto before = state->tick_count;
  // The volume is set on element 0. The next tick reads it back, and the view's master fraction
  // shows 0.25.
  ASSERT_TRUE(audio.set_volume(headset, platform::kAudioObjectPropertyScopeOutput, 0, 0.25f));
  audio.flush_notifications();
  ASSERT_TRUE(tx.wait_idle());
  EXPECT_GT(state->tick_count, before);
  EXPECT_FLOAT_EQ(state->last_view->master.fraction, 0.25f);
}

TEST_F(EngineFixture, NoDefaultOutputRemovesTheListenersAndAddsNone) {
  start_engine();
  // follow_default_output is called directly, with no loop running.
  follow_default_output(*state);
  ASSERT_EQ(state->output_listeners.size(), 4u);
  // With both devices removed there is no default output. The next call removes the old listeners
  // and adds none, which leaves only the four system listeners.
  ASSERT_TRUE(audio.remove_device(speakers));
  ASSERT_TRUE(audio.remove_device(headset));
  follow_default_output(*state);
  EXPECT_FALSE(state->listened_output);
  EXPECT_TRUE(state->output_listeners.empty());
  EXPECT_EQ(audio.listener_count(), 4u);
}

// ---- Publishing ----

TEST_F(EngineFixture, EqualViewsArePublishedOnce) {
  start_engine();
  ASSERT_TRUE(pass_after_wait());
  ASSERT_TRUE(pass_after_wait());
  // Three passes on an unchanged machine give one view, because each later view equals last_view
  // and is not published again.
  ASSERT_TRUE(pass_after_wait());
  EXPECT_EQ(state->tick_count, 3u);
  EXPECT_EQ(view_count(), 1u);

  // Switching the default output changes the view's master device, so the next pass publishes a
  // second view. views is read without the lock because only the test thread runs passes here.
  ASSERT_TRUE(audio.set_default_device(kAudioHardwarePropertyDefaultOutputDevice, headset));
  ASSERT_TRUE(pass_after_wait());
  ASSERT_EQ(view_count(), 2u);
  EXPECT_EQ(views.back().master.device_uid, "USBHeadset");
}

TEST_F(EngineFixture, AThrowingHookNeverEndsTheEngine) {
  log::Capture cap;
  start_engine();
  int calls = 0;
  // The hook is replaced after start, and every call to it throws.
  state->view_hook = [&](const SoundView&) {
    ++calls;
    throw std::runtime_error("boom");
  };
  // Each pass catches the throw, logs it and still returns true.
  ASSERT_TRUE(pass_after_wait());
  ASSERT_TRUE(pass_after_wait());
  // Not stored as published, so the next tick offers it again.
  EXPECT_EQ(calls, 2);
  // last_view stays empty because publishing never completed, so every tick calls the hook again.
  EXPECT_FALSE(state->last_view);
  EXPECT_TRUE(cap.contains("boom"));
  EXPECT_EQ(state->tick_count, 2u);
}

// ---- Teardown ----

TEST_F(EngineFixture, TeardownRemovesListenersThenSavesThenDropsTheReceiver) {
  start_engine();
  ASSERT_TRUE(pass_after_wait());
  // After one tick there are 8 listeners: four on the system object and four on the default
  // output.
  ASSERT_EQ(audio.listener_count(), 8u);
  const auto views_before = view_count();

  bool connected_at_save = false;
  bool sender_dropped_at_save = false;
  std::size_t listeners_at_save = 99;
  // The replaced hook records, at the moment of the save, the listener count, whether
  // listener_sender is gone, and whether the channel's receiver still exists.
  state->settings_hook = [&](const Settings* old, const Settings& now) {
    ASSERT_NE(old, nullptr);
    EXPECT_TRUE(now.show_in_dock);
    listeners_at_save = audio.listener_count();
    sender_dropped_at_save = state->listener_sender == nullptr;
    connected_at_save = tx.connected();
  };
  state->settings.show_in_dock = true;
  // The change starts the debounce. Shutdown arrives before the debounce ends, so only the
  // teardown can save it.
  mark_changed(*state);  // pending, well inside the debounce
  ASSERT_TRUE(tx.send(EngineMessage::Shutdown{}));
  // The recorded values give the teardown order: listeners are removed and listener_sender is
  // dropped before the save, and the receiver is dropped after it.
  EXPECT_FALSE(engine_pass(*state, start.receiver));

  EXPECT_EQ(listeners_at_save, 0u);
  EXPECT_TRUE(sender_dropped_at_save);
  EXPECT_TRUE(connected_at_save);  // the receiver goes last
  EXPECT_FALSE(tx.connected());
  EXPECT_TRUE(state->system_listeners.empty());
  EXPECT_TRUE(state->output_listeners.empty());
  EXPECT_EQ(view_count(), views_before);  // no view during the teardown
  // The file on disk holds the pending change, even though its debounce never ran out.
  EXPECT_TRUE(load_settings(dir).settings.show_in_dock);
}

TEST_F(EngineFixture, SpawnedEngineRunsOnItsNamedThreadAndJoinsAfterShutdown) {
  std::atomic<int> hook_runs{0};
  std::string thread_name;
  std::size_t stack_size = 0;
  // spawn_engine runs the start sequence on its own thread. The start-time settings hook therefore
  // reads that thread's name and stack size.
  auto handle = spawn_engine(
      dir, "1.0.2", [](const SoundView&) {},
      [&](const Settings*, const Settings&) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof(name));
        thread_name = name;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
          (void)pthread_attr_getstacksize(&attr, &stack_size);
          pthread_attr_destroy(&attr);
        }
        ++hook_runs;
      },
      plat);
  // Once the engine waits, its start has finished, so the hook has run exactly once.
  ASSERT_TRUE(handle.tx.wait_idle());
  EXPECT_EQ(hook_runs.load(), 1);
  // After shutdown_engine the handle has no thread left to take, its sender is disconnected and
  // every listener has been removed.
  shutdown_engine(handle);
  EXPECT_EQ(thread_name, "quilvo-engine");
  // At least the engine's own size, whatever the process's stack limit (the
  // C library may hand out a larger cached stack).
  EXPECT_GE(stack_size, engine_stack_size);
  EXPECT_FALSE(handle.take_thread());
  EXPECT_FALSE(handle.tx.connected());
  EXPECT_EQ(audio.listener_count(), 0u);
}

TEST_F(EngineFixture, DroppingTheHandleWithoutShutdownLeavesTheEngineRunning) {
  // Signalled when the engine's state (which owns the hooks) is released.
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto released = std::make_shared<Released>();
  // A shared_ptr built from nullptr with a deleter still calls the deleter when its last copy
  // goes, so it signals when whatever holds it is destroyed.
  std::shared_ptr<void> sentinel(nullptr, [released](void*) {
    std::lock_guard lk(released->mu);
    released->done = true;
    released->cv.notify_all();
  });
  std::optional<EngineSender> keep;
  {
    auto handle = spawn_engine(
        dir, "1.0.2", [sentinel](const SoundView&) {}, [](const Settings*, const Settings&) {}, plat);
    // A copy of the sender lets the test reach the engine after the handle is gone.
    keep = handle.tx;
    ASSERT_TRUE(keep->wait_idle());
  }  // the handle and its join handle are gone: the thread runs on, detached
  // With the test's own copy dropped, only the engine's hook holds the sentinel. The signal can
  // therefore fire only when the engine releases its state.
  sentinel.reset();
  // The detached engine still handles messages.
  ASSERT_TRUE(keep->send(EngineMessage::AudioChanged{}));
  ASSERT_TRUE(keep->wait_idle());
  EXPECT_TRUE(keep->connected());

  // Shutdown makes the engine release its state. The 20 s wait is real time, because the manual
  // clock plays no part in it.
  ASSERT_TRUE(keep->send(EngineMessage::Shutdown{}));
  std::unique_lock lk(released->mu);
  ASSERT_TRUE(released->cv.wait_for(lk, 20s, [&] { return released->done; }));
  EXPECT_FALSE(keep->connected());
}

// ---- Hostile input ----

TEST_F(EngineFixture, ADeeplyNestedSettingValueIsRefusedAndTheEngineCarriesOn) {
  log::Capture cap;
  start_engine();
  ASSERT_TRUE(pass_after_wait());
  const std::size_t depth = 100000;
  // deep holds 100000 nested arrays, far beyond any depth a setting value could use.
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  for (const char* key : {"showInDock", "appearance"}) {
    // For appearance the deep value sits under the dark field of an object. The other key gets it
    // bare.
    const std::string value = std::string(key) == "appearance" ? "{\"dark\":" + deep + "}" : deep;
    ASSERT_TRUE(tx.send(EngineMessage::UiEvent{
        nlohmann::json::parse("{\"type\":\"setting\",\"key\":\"" + std::string(key) + "\",\"value\":" + value + "}")}));
  }
  // A valid setting follows the two bad ones, to show that the engine still handles events after
  // refusing them.
  ASSERT_TRUE(tx.send(ui(R"({"type":"setting","key":"showInDock","value":true})")));
  ASSERT_TRUE(pass_after_wait());
  EXPECT_TRUE(cap.contains("setting showInDock: invalid type: sequence, expected a boolean"));
  EXPECT_TRUE(cap.contains("setting appearance: invalid type: sequence, expected unit"));
  EXPECT_TRUE(state->settings.show_in_dock);
  // Two views are published: one from the first pass, and one after showInDock became true.
  ASSERT_EQ(view_count(), 2u);
  EXPECT_TRUE(views.back().settings.show_in_dock);
}

TEST_F(EngineFixture, OutsideTextInLogLinesIsEscapedAndCut) {
  log::Capture cap;
  start_engine();
  // The type holds a newline followed by text shaped like a log line.
  ASSERT_TRUE(tx.send(ui(R"({"type":"bogus\n[2026-01-01][00:00:00][sound_core::engine][INFO] forged"})")));
  // This type is 1 MiB of the letter x, to test how long text is cut.
  ASSERT_TRUE(tx.send(EngineMessage::UiEvent{nlohmann::json{{"type", std::string(1 << 20, 'x')}}}));
  ASSERT_TRUE(pass_after_wait());
  // The newline is logged as a backslash and n, so the forged text stays on the same line as the
  // message.
  EXPECT_TRUE(cap.contains("unknown UI event bogus\\n[2026-01-01][00:00:00][sound_core::engine][INFO] forged"));
  for (const auto& m : cap.messages()) {
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    // Every message stays under 400 bytes, however long the outside text is.
    EXPECT_LT(m.size(), 400u);
  }
  // Cut text ends with an ellipsis and the original length: 1 << 20 is 1048576 bytes.
  EXPECT_TRUE(cap.contains("\u2026 (1048576 bytes)"));
}

// A long drag: a change every 100 ms for 2 s. The wait counts from the first
// unsaved change, so the drag is saved while it goes on, not only after it.
TEST_F(EngineFixture, ALongDragIsSavedEightHundredMillisecondsAfterItsFirstChange) {
  start_engine();
  // The first tick ranks the machine's outputs; that change is saved first.
  ASSERT_TRUE(pass_after_wait());
  // The ranking change from the first tick is pending. Once 1 s has passed its wait is over, so
  // this pass saves it.
  clock.advance(1s);
  ASSERT_TRUE(pass_after_wait());
  ASSERT_FALSE(state->dirty_since);
  // Saves are counted as settings hook calls, read under the fixture's mutex.
  auto saves = [&] {
    std::lock_guard lk(mu);
    return hook_calls.size();
  };

  const std::string key = "com.example.player";
  std::vector<int> saved_at;         // the steps whose tick saved
  std::vector<std::uint16_t> level;  // the live level after each step
  // Twenty steps come 100 ms apart, with fractions from 0.31 to 0.50.
  for (int step = 1; step <= 20; ++step) {
    clock.advance(100ms);
    const std::size_t before = saves();
    ASSERT_TRUE(tx.send(EngineMessage::UiEvent{
        nlohmann::json{{"type", "setAppFraction"}, {"key", key}, {"fraction", 0.3 + 0.01 * step}}}));
    ASSERT_TRUE(pass_after_wait());
    // A save shows up as a new hook call during that step's pass.
    if (saves() > before) saved_at.push_back(step);
    level.push_back(state->settings.apps.at(key).percent);
  }
  // Step 9 is 800 ms after step 1 and saves its own change too; step 10
  // starts the next wait.
  EXPECT_EQ(saved_at, (std::vector<int>{9, 18}));
  const Settings on_disk = load_settings(dir).settings;
  ASSERT_TRUE(on_disk.apps.contains(key));
  // level[17] is the live level after step 18, the last one saved. Steps 19 and 20 are still
  // waiting when the test ends.
  EXPECT_EQ(on_disk.apps.at(key).percent, level[17]);
}

// A settings folder that cannot be written, and devices the engine has not
// ranked yet: one failed save, one warning, and no retry or flicker after it.
TEST_F(EngineFixture, AnUnwritableFolderWarnsOnceAndKeepsTheSeenDevices) {
  log::Capture cap;
  start_engine();
  // blocker is a file, so a path under it can never be written.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  // The settings path is redirected after start, so only the saves fail and the loading is
  // unaffected.
  state->settings_path = dir / "blocker" / "settings.toml";
  // The new device is not yet ranked. Ranking adds it to settings.outputs, which causes a save.
  audio.add_device(output_device("NewDac", "New DAC"));
  audio.flush_notifications();

  std::vector<std::vector<std::string>> listed;
  // Sixty passes 500 ms apart make 30 s of ticks.
  for (int i = 0; i < 60; ++i) {  // 30 s of ticks
    clock.advance(500ms);
    ASSERT_TRUE(pass_after_wait());
    std::vector<std::string> uids;
    for (const auto& r : state->settings.outputs) uids.push_back(r.uid);
    listed.push_back(uids);
  }
  const auto messages = cap.messages();
  // Exactly one failure message appears, so a failed save is not tried again on later ticks.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("settings save failed: "); }),
            1);
  const std::vector<std::string> all{"BuiltInSpeakers", "USBHeadset", "NewDac"};
  // Every pass lists all three devices in the same order, so the list does not change back and
  // forth after the failure.
  for (const auto& uids : listed) EXPECT_EQ(uids, all);
  // dirty_since is cleared even though the save failed.
  EXPECT_FALSE(state->dirty_since);
  EXPECT_EQ(view_count(), 1u);

  // A real change is tried again, and fails once more.
  ASSERT_TRUE(tx.send(ui(R"({"type":"setting","key":"showInDock","value":true})")));
  ASSERT_TRUE(pass_after_wait());
  const auto after = cap.messages();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& m) { return m.starts_with("settings save failed: "); }),
            2);
  // After that failed save, show_in_dock reads false.
  EXPECT_FALSE(state->settings.show_in_dock);
}

TEST_F(EngineFixture, AnUnreadableSettingsFileIsKeptWhenTheFirstSaveReplacesIt) {
  // The value yes is not a TOML boolean, so the file cannot be read.
  std::ofstream(dir / "settings.toml") << "showInDock = yes\n";
  start_engine();
  EXPECT_TRUE(state->settings_file_unreadable);
  ASSERT_TRUE(tx.send(ui(R"({"type":"setting","key":"showInDock","value":true})")));
  // The first save keeps the old text in settings.toml.broken and then writes the new settings in
  // its place.
  ASSERT_TRUE(pass_after_wait());
  std::ifstream kept(dir / "settings.toml.broken");
  std::string text((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "showInDock = yes\n");
  // The new file loads with the change.
  EXPECT_TRUE(load_settings(dir).settings.show_in_dock);
}

// A settings file that is a link the load does not follow (here into a
// folder others can write): the engine starts from the defaults and says
// why, once.
TEST_F(EngineFixture, ASettingsLinkThatIsNotFollowedIsSaidOnceAtStart) {
  log::Capture cap;
  const std::filesystem::path open = dir / "open";
  std::filesystem::create_directory(open);
  // Mode 0777 lets any user write to the folder.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::ofstream(open / "quilvo.toml") << "showInDock = true\n";
  // settings.toml is a link into that folder.
  std::filesystem::create_symlink(open / "quilvo.toml", dir / "settings.toml");
  start_engine();
  // The load does not follow the link. It flags the file as unreadable and starts from the
  // defaults, even though the target says true.
  EXPECT_TRUE(state->settings_file_unreadable);
  EXPECT_FALSE(state->settings.show_in_dock);
  // The whole log is this one message, so the reason is given once and not repeated.
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"settings file " + (dir / "settings.toml").string() +
                                                     " is a link that is not followed (" + open.string() +
                                                     " can be written by other users); the settings start from "
                                                     "the defaults"});
}

}  // namespace
}  // namespace sound_core::test
