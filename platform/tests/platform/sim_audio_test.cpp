/*
 * Tests the simulated Core Audio system. Property reads and writes are checked on the system
 * object and on devices. Listeners fire only on real changes, away from the caller's thread, and
 * removal waits for a running call. Process taps, aggregate devices and I/O procedures are chained
 * and driven either by pump or on a real-time thread, while per-frequency levels are measured.
 * Failure injection and the call journal are checked too.
 */
#include "platform/sim_audio.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>
#include "quilvo_test/wait.hpp"

using namespace platform;
using namespace platform::sim;
using namespace std::chrono_literals;

namespace {

// Builds a property address; the scope defaults to global and the element to main.
constexpr AudioObjectPropertyAddress addr(AudioObjectPropertySelector s,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                          AudioObjectPropertyElement e = kAudioObjectPropertyElementMain) {
  return {s, scope, e};
}

// A stereo output device at full volume.
SimDeviceSpec speakers() {
  SimDeviceSpec d;
  d.uid = "BuiltInSpeakerDevice";
  d.name = "MacBook Pro Speakers";
  d.output = SimScope::stereo(1.0f);
  return d;
}

// A USB device at 44100 Hz with stereo output and one mono input stream whose element-0 volume is
// 0.5.
SimDeviceSpec headset() {
  SimDeviceSpec d;
  d.uid = "usb-headset";
  d.name = "USB Headset";
  d.transport = kAudioDeviceTransportTypeUSB;
  d.sample_rate = 44100;
  d.output = SimScope::stereo(1.0f);
  d.input.streams = {1};
  d.input.volume[0] = SimVolume{0.5f, true};
  return d;
}

// Reads a 4-byte property and returns 0 if nothing was written. The status is handed back only
// when st is given.
std::uint32_t read_u32(SimAudioSystem& ca, AudioObjectID obj, AudioObjectPropertyAddress a, OSStatus* st = nullptr) {
  std::uint32_t v = 0, size = 4;
  OSStatus s = ca.AudioObjectGetPropertyData(obj, &a, 0, nullptr, &size, &v);
  if (st) *st = s;
  return v;
}

// An I/O procedure that copies the tap's stereo input (after `skip` buffers)
// to the first output buffer with a gain, and counts its calls.
struct CopyProc {
  // Index of the input buffer read as the tap; the buffers before it belong to sub-device inputs.
  std::uint32_t skip = 0;
  float gain = 1.0f;
  // Atomic because the procedure may run on the simulator's real-time thread while the test reads
  // the count.
  std::atomic<int> calls{0};
  // Set for the whole callback so a test can check that Stop did not return in the middle of one.
  std::atomic<bool> inside{false};
  // When nonzero, each call sleeps this long to lengthen the callback.
  std::chrono::microseconds stall{0};
  // Plain fields, read only after pump has returned in manual mode.
  std::uint32_t seen_inputs = 0;
  std::uint32_t seen_channels[8]{};

  static OSStatus proc(AudioObjectID, const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                       AudioBufferList* out, const AudioTimeStamp*, void* client) {
    auto* self = static_cast<CopyProc*>(client);
    self->inside = true;
    if (self->stall.count()) std::this_thread::sleep_for(self->stall);
    self->seen_inputs = in->mNumberBuffers;
    for (std::uint32_t b = 0; b < in->mNumberBuffers && b < 8; ++b)
      self->seen_channels[b] = audio_buffer_at(in, b)->mNumberChannels;
    AudioBuffer* o = audio_buffer_at(out, 0);
    // With no buffer at index skip, the output is filled with silence.
    const AudioBuffer* t = in->mNumberBuffers > self->skip ? audio_buffer_at(in, self->skip) : nullptr;
    // Frames are bytes divided by 4 bytes per float and by the channel count: 512 bytes of stereo
    // gives 64 frames.
    std::uint32_t frames = o->mDataByteSize / (4 * o->mNumberChannels);
    for (std::uint32_t j = 0; j < frames; ++j)
      for (std::uint32_t c = 0; c < o->mNumberChannels; ++c)
        static_cast<float*>(o->mData)[j * o->mNumberChannels + c] =
            t && c < t->mNumberChannels ? static_cast<const float*>(t->mData)[j * t->mNumberChannels + c] * self->gain
                                        : 0.0f;
    self->calls++;
    self->inside = false;
    return 0;
  }
};

// Builds a valid aggregate description: the output device is master, clock and only sub-device,
// and one tap with drift correction starts on its own.
CFDictionary aggregate_dict(const std::string& uid, const std::string& out_uid, const std::string& tap_uid) {
  return CFDictionary{
      {"name", "Quilvo"},
      {"uid", uid},
      {"private", true},
      {"stacked", false},
      {"master", out_uid},
      {"clock", out_uid},
      {"subdevices", CFArray{CFDictionary{{"uid", out_uid}}}},
      {"taps", CFArray{CFDictionary{{"uid", tap_uid}, {"drift", true}}}},
      {"tapautostart", true},
  };
}

// One running chain: tap of `procs` -> aggregate on `out` -> CopyProc.
struct Chain {
  // Object ids stay 0 and the procedure stays null if creation fails.
  AudioObjectID tap = 0, agg = 0;
  AudioDeviceIOProcID io = nullptr;
};

// Creates a private stereo tap of the processes with the given mute behaviour, then an aggregate
// on the output that uses the tap's UUID. It adds the CopyProc as the I/O procedure and starts it
// unless start is false. Failures are recorded with EXPECT, and the chain is still returned.
Chain make_chain(SimAudioSystem& ca, std::vector<AudioObjectID> procs, const std::string& out_uid, CopyProc& cp,
                 CATapMuteBehavior mute = CATapMutedWhenTapped, bool start = true,
                 const std::string& uid = "com.morrant.quilvo.1.0") {
  Chain c;
  auto desc = ca.initStereoMixdownOfProcesses(std::move(procs));
  EXPECT_TRUE(desc);
  desc->setName("Quilvo tap 0");
  desc->setPrivate(true);
  desc->setMuteBehavior(mute);
  EXPECT_EQ(ca.AudioHardwareCreateProcessTap(*desc, &c.tap), 0);
  EXPECT_EQ(ca.AudioHardwareCreateAggregateDevice(aggregate_dict(uid, out_uid, desc->UUIDString()),
                                                  &c.agg),
            0);
  EXPECT_EQ(ca.AudioDeviceCreateIOProcID(c.agg, &CopyProc::proc, &cp, &c.io), 0);
  if (start) {
    EXPECT_EQ(ca.AudioDeviceStart(c.agg, c.io), 0);
  }
  return c;
}

}  // namespace

TEST(SimAudio, SystemObjectListsAndDefaults) {
  SimAudioSystem ca;
  AudioObjectID spk = ca.add_device(speakers());
  SimDeviceSpec mic;
  mic.uid = "mic";
  mic.name = "Mic";
  mic.input.streams = {1};
  AudioObjectID m = ca.add_device(mic);

  // The first capable device becomes default; roles need channels and 'dflt'.
  EXPECT_EQ(read_u32(ca, 1, addr(kAudioHardwarePropertyDefaultOutputDevice)), spk);
  EXPECT_EQ(read_u32(ca, 1, addr(kAudioHardwarePropertyDefaultInputDevice)), m);
  std::uint32_t v = m;
  auto dout = addr(kAudioHardwarePropertyDefaultOutputDevice);
  // The input-only mic cannot take the output role, and an unknown id (9999) is refused as well.
  EXPECT_EQ(ca.AudioObjectSetPropertyData(1, &dout, 0, nullptr, 4, &v), kAudioHardwareIllegalOperationError);
  v = 9999;
  EXPECT_EQ(ca.AudioObjectSetPropertyData(1, &dout, 0, nullptr, 4, &v), kAudioHardwareIllegalOperationError);

  // A list read may return fewer ids than announced.
  auto devs = addr(kAudioHardwarePropertyDevices);
  std::uint32_t size = 0;
  ASSERT_EQ(ca.AudioObjectGetPropertyDataSize(1, &devs, 0, nullptr, &size), 0);
  // 8 bytes announce two 4-byte device ids.
  EXPECT_EQ(size, 8u);
  // With a shortfall of 1 the read returns one id fewer, so size drops to 4.
  ca.set_list_shortfall(1, kAudioHardwarePropertyDevices, 1);
  AudioObjectID ids[2] = {};
  ASSERT_EQ(ca.AudioObjectGetPropertyData(1, &devs, 0, nullptr, &size, ids), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(ids[0], spk);

  // 'id2p' with the pid as qualifier; the program's own pid has an object.
  auto id2p = addr(kAudioHardwarePropertyTranslatePIDToProcessObject);
  std::int32_t pid = ca.own_pid();
  AudioObjectID obj = 0;
  size = 4;
  // Translation needs the pid as a 4-byte qualifier; without it the size is reported as bad.
  ASSERT_EQ(ca.AudioObjectGetPropertyData(1, &id2p, 4, &pid, &size, &obj), 0);
  EXPECT_EQ(obj, ca.process_for_pid(pid));
  EXPECT_NE(obj, 0u);
  EXPECT_EQ(ca.AudioObjectGetPropertyData(1, &id2p, 0, nullptr, &size, &obj), kAudioHardwareBadPropertySizeError);

  // Text travels as CFString; 'slay' as a buffer list of channel counts.
  CFString uid;
  // The size passed in is that of the CFString object, not of its text.
  size = sizeof uid;
  auto uid_a = addr(kAudioDevicePropertyDeviceUID);
  ASSERT_EQ(ca.AudioObjectGetPropertyData(spk, &uid_a, 0, nullptr, &size, &uid), 0);
  EXPECT_EQ(uid.value, "BuiltInSpeakerDevice");
  auto slay = addr(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput);
  ASSERT_EQ(ca.AudioObjectGetPropertyDataSize(spk, &slay, 0, nullptr, &size), 0);
  // 24 bytes hold the list header and one buffer entry; buf is 8-aligned because the list holds a
  // data pointer.
  EXPECT_EQ(size, 24u);
  alignas(8) unsigned char buf[64] = {};
  ASSERT_EQ(ca.AudioObjectGetPropertyData(spk, &slay, 0, nullptr, &size, buf), 0);
  auto* list = reinterpret_cast<AudioBufferList*>(buf);
  EXPECT_EQ(list->mNumberBuffers, 1u);
  EXPECT_EQ(audio_buffer_at(list, 0)->mNumberChannels, 2u);

  // A write stores exactly what was written.
  auto volm = addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0);
  // 1.5 is above 1.0 and is stored unclamped.
  float f = 1.5f;
  ASSERT_EQ(ca.AudioObjectSetPropertyData(spk, &volm, 0, nullptr, 4, &f), 0);
  EXPECT_EQ(ca.volume(spk, kAudioObjectPropertyScopeOutput, 0), 1.5f);
  auto volm1 = addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1);
  // The device exposes volume only on element 0, so element 1 is unknown for both checks and
  // writes.
  EXPECT_FALSE(ca.AudioObjectHasProperty(spk, &volm1));
  EXPECT_EQ(ca.AudioObjectSetPropertyData(spk, &volm1, 0, nullptr, 4, &f), kAudioHardwareUnknownPropertyError);
}

TEST(SimAudio, ListenersFireOnlyOnRealChange) {
  SimAudioSystem ca;
  AudioObjectID spk = ca.add_device(speakers());
  SimDeviceSpec other = speakers();
  other.uid = "other";
  AudioObjectID spk2 = ca.add_device(other);
  // Flushing here clears the notifications from setup before the counters start.
  ca.flush_notifications();

  struct Counter {
    std::atomic<int> n{0};
    std::atomic<bool> on_caller{false};
    std::thread::id caller;
  } volm_count, dout_count;
  // on_caller records whether any callback ran on the test thread.
  volm_count.caller = dout_count.caller = std::this_thread::get_id();
  auto proc = [](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void* c) -> OSStatus {
    auto* counter = static_cast<Counter*>(c);
    if (std::this_thread::get_id() == counter->caller) counter->on_caller = true;
    counter->n++;
    return 0;
  };
  auto volm = addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0);
  auto dout = addr(kAudioHardwarePropertyDefaultOutputDevice);
  ASSERT_EQ(ca.AudioObjectAddPropertyListener(spk, &volm, proc, &volm_count), 0);
  ASSERT_EQ(ca.AudioObjectAddPropertyListener(1, &dout, proc, &dout_count), 0);

  float same = 1.0f, half = 0.5f;
  // Writing the current volume (1.0) and the current default (spk) are not real changes.
  ca.AudioObjectSetPropertyData(spk, &volm, 0, nullptr, 4, &same);
  ca.set_volume(spk, kAudioObjectPropertyScopeOutput, 0, 1.0f);
  std::uint32_t id = spk;
  ca.AudioObjectSetPropertyData(1, &dout, 0, nullptr, 4, &id);
  ca.flush_notifications();
  EXPECT_EQ(volm_count.n, 0);
  EXPECT_EQ(dout_count.n, 0);

  ca.AudioObjectSetPropertyData(spk, &volm, 0, nullptr, 4, &half);
  // Element 1 does not exist, so this changes nothing and notifies no one.
  ca.set_volume(spk, kAudioObjectPropertyScopeOutput, 1, 0.2f);  // no such element: nothing
  id = spk2;
  ca.AudioObjectSetPropertyData(1, &dout, 0, nullptr, 4, &id);
  ca.flush_notifications();
  EXPECT_EQ(volm_count.n, 1);
  EXPECT_EQ(dout_count.n, 1);
  // The callbacks ran away from the test thread.
  EXPECT_FALSE(volm_count.on_caller);

  // Removing the default device moves the role: a real change.
  ca.remove_device(spk2);
  ca.flush_notifications();
  EXPECT_EQ(dout_count.n, 2);
  EXPECT_EQ(ca.default_device(kAudioHardwarePropertyDefaultOutputDevice), spk);
  // Removal matches the client pointer as well, so the wrong pointer finds no registration.
  EXPECT_EQ(ca.AudioObjectRemovePropertyListener(1, &dout, proc, &volm_count), kAudioHardwareUnknownPropertyError);
  EXPECT_EQ(ca.AudioObjectRemovePropertyListener(1, &dout, proc, &dout_count), 0);
}

TEST(SimAudio, ListenerRemovalWaitsForRunningCall) {
  SimAudioSystem ca;
  AudioObjectID spk = ca.add_device(speakers());
  struct State {
    std::atomic<bool> entered{false}, finished{false};
    std::atomic<int> calls{0};
  } st;
  auto proc = [](AudioObjectID, std::uint32_t, const AudioObjectPropertyAddress*, void* c) -> OSStatus {
    auto* s = static_cast<State*>(c);
    s->calls++;
    s->entered = true;
    std::this_thread::sleep_for(50ms);
    s->finished = true;
    return 0;
  };
  auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
  ASSERT_EQ(ca.AudioObjectAddPropertyListener(spk, &mute, proc, &st), 0);
  ca.set_mute(spk, kAudioObjectPropertyScopeOutput, true);
  while (!st.entered) std::this_thread::yield();
  ca.set_mute(spk, kAudioObjectPropertyScopeOutput, false);  // queued behind the running call
  // Removal blocks until the running call returns, which is why finished is already true.
  ASSERT_EQ(ca.AudioObjectRemovePropertyListener(spk, &mute, proc, &st), 0);
  EXPECT_TRUE(st.finished);
  ca.flush_notifications();
  EXPECT_EQ(st.calls, 1);  // the queued change found no registration
}

TEST(SimAudio, StopIsSynchronous) {
  SimAudioSystem ca;
  ca.add_device(speakers());
  AudioObjectID p = ca.add_process({100, true, false, SimSignal::sine(440, 0.5)});
  CopyProc cp;
  // A 2 ms stall makes each callback long, so Stop is likely to arrive while one is running.
  cp.stall = 2ms;
  // In real-time mode the cycles run on their own thread rather than through pump.
  ca.set_drive_mode(DriveMode::RealTime, 64);
  Chain c = make_chain(ca, {p}, "BuiltInSpeakerDevice", cp);
  while (cp.calls < 3) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(ca.AudioDeviceStop(c.agg, c.io), 0);
  // Stop returns only after any running callback has left, and no call starts afterwards.
  EXPECT_FALSE(cp.inside);
  int after = cp.calls;
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cp.calls, after);
  EXPECT_FALSE(ca.is_running(c.agg));
  EXPECT_EQ(ca.AudioDeviceDestroyIOProcID(c.agg, c.io), 0);
  EXPECT_EQ(ca.AudioHardwareDestroyAggregateDevice(c.agg), 0);
  EXPECT_EQ(ca.AudioHardwareDestroyProcessTap(c.tap), 0);
}

TEST(SimAudio, AggregateDictionaryValidation) {
  SimAudioSystem ca;
  ca.add_device(speakers());
  // A tap of no processes is enough to supply a valid tap UID.
  auto desc = ca.initStereoMixdownOfProcesses({});
  ASSERT_TRUE(desc);
  AudioObjectID tap = 0;
  ASSERT_EQ(ca.AudioHardwareCreateProcessTap(*desc, &tap), 0);
  const std::string out = "BuiltInSpeakerDevice", tap_uid = desc->UUIDString();

  struct Case {
    const char* what;
    // Each case changes one field of an otherwise valid dictionary, and each change must make the
    // dictionary bad.
    std::function<void(CFDictionary&)> change;
  } cases[] = {
      {"uid of a present device", [&](CFDictionary& d) { d.set("uid", out); }},
      {"missing uid", [](CFDictionary& d) { d = CFDictionary{{"name", "Quilvo"}}; }},
      {"unknown master", [](CFDictionary& d) { d.set("master", "nope"); }},
      {"unknown clock", [](CFDictionary& d) { d.set("clock", "nope"); }},
      {"unknown sub-device", [](CFDictionary& d) { d.set("subdevices", CFArray{CFDictionary{{"uid", "nope"}}}); }},
      {"sub-device list not an array", [](CFDictionary& d) { d.set("subdevices", "x"); }},
      {"unknown tap", [](CFDictionary& d) { d.set("taps", CFArray{CFDictionary{{"uid", "nope"}}}); }},
      {"private as text", [](CFDictionary& d) { d.set("private", "yes"); }},
  };
  for (auto& c : cases) {
    CFDictionary d = aggregate_dict("com.morrant.quilvo.1.0", out, tap_uid);
    c.change(d);
    AudioObjectID agg = 0;
    EXPECT_EQ(ca.AudioHardwareCreateAggregateDevice(d, &agg), kAudioHardwareBadDictionaryError) << c.what;
  }
  AudioObjectID agg = 0;
  ASSERT_EQ(ca.AudioHardwareCreateAggregateDevice(aggregate_dict("com.morrant.quilvo.1.0", out, tap_uid), &agg), 0);
  auto devs = ca.devices();
  EXPECT_NE(std::find(devs.begin(), devs.end(), agg), devs.end());
  AudioObjectID again = 0;
  // After the first aggregate exists, creating one with the same UID is refused for that reason.
  EXPECT_EQ(ca.AudioHardwareCreateAggregateDevice(aggregate_dict("com.morrant.quilvo.1.0", out, tap_uid), &again),
            kAudioHardwareBadDictionaryError);
  // A destroyed tap is no longer a valid tap UID.
  ASSERT_EQ(ca.AudioHardwareDestroyProcessTap(tap), 0);
  EXPECT_EQ(ca.AudioHardwareCreateAggregateDevice(aggregate_dict("com.morrant.quilvo.1.1", out, tap_uid), &again),
            kAudioHardwareBadDictionaryError);
  // Only aggregate devices can be destroyed as such.
  EXPECT_EQ(ca.AudioHardwareDestroyAggregateDevice(ca.device_by_uid(out)), kAudioHardwareIllegalOperationError);
}

// Two mono sub-device input streams come before the tap's stereo stream in the aggregate's input
// buffers.
TEST(SimAudio, AggregateStreamsPutSubDeviceInputsBeforeTheTap) {
  SimAudioSystem ca;
  SimDeviceSpec hs = headset();
  hs.input.streams = {1, 1};
  AudioObjectID dev = ca.add_device(hs);
  AudioObjectID p = ca.add_process({100, true, false, SimSignal::sine(1000, 0.5)});
  CopyProc cp;
  // skip of 2 points CopyProc at the third buffer, the tap.
  cp.skip = 2;
  Chain c = make_chain(ca, {p}, "usb-headset", cp);

  double rate = 0;
  std::uint32_t size = 8;
  auto nsrt = addr(kAudioDevicePropertyNominalSampleRate);
  ASSERT_EQ(ca.AudioObjectGetPropertyData(c.agg, &nsrt, 0, nullptr, &size, &rate), 0);
  // The aggregate takes its sample rate from the headset, its clock device.
  EXPECT_EQ(rate, 44100.0);
  auto stm = addr(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput);
  ASSERT_EQ(ca.AudioObjectGetPropertyDataSize(c.agg, &stm, 0, nullptr, &size), 0);
  // 12 bytes are three stream ids: two from the headset and one from the tap. The headset alone
  // has 8 bytes, two ids.
  EXPECT_EQ(size, 12u);
  ASSERT_EQ(ca.AudioObjectGetPropertyDataSize(dev, &stm, 0, nullptr, &size), 0);
  EXPECT_EQ(size, 8u);

  // 4410 frames at 44100 Hz is one tenth of a second, and here that makes exactly one I/O call.
  ASSERT_TRUE(ca.pump(4410));
  EXPECT_EQ(cp.calls, 1);
  EXPECT_EQ(cp.seen_inputs, 3u);
  EXPECT_EQ(cp.seen_channels[0], 1u);
  EXPECT_EQ(cp.seen_channels[1], 1u);
  EXPECT_EQ(cp.seen_channels[2], 2u);
  // The tap's signal came through the third buffer and out of the headset.
  EXPECT_NEAR(ca.level_at(dev, 1000), 0.5, 0.01);
  EXPECT_NEAR(ca.level_at(dev, 1000, 1), 0.5, 0.01);
}

TEST(SimAudio, MutedWhenTappedLeavesTheDirectPathOnlyWhileRunning) {
  struct Case {
    CATapMuteBehavior behavior;
    double before, running, stopped;  // direct-path level of the tapped process
  } cases[] = {
      {CATapUnmuted, 0.5, 0.5, 0.5},
      {CATapMuted, 0.0, 0.0, 0.0},
      {CATapMutedWhenTapped, 0.5, 0.0, 0.5},
  };
  // Each behaviour gets a fresh system. The tapped process's direct-path level is read before
  // start, while running and after stop.
  for (const auto& tc : cases) {
    SCOPED_TRACE(int(tc.behavior));
    SimAudioSystem ca;
    AudioObjectID spk = ca.add_device(speakers());
    AudioObjectID tapped = ca.add_process({100, true, false, SimSignal::sine(440, 0.5)});
    ca.add_process({101, true, false, SimSignal::sine(1000, 0.25)});
    CopyProc cp;
    // A gain of 0 silences the aggregate's copy, so any 440 Hz level comes from the direct path.
    cp.gain = 0.0f;  // the aggregate plays nothing: what remains is the direct path
    Chain c = make_chain(ca, {tapped}, "BuiltInSpeakerDevice", cp, tc.behavior, false);
    ca.pump(4800);
    EXPECT_NEAR(ca.level_at(spk, 440), tc.before, 0.01);
    ASSERT_EQ(ca.AudioDeviceStart(c.agg, c.io), 0);
    ca.pump(4800);
    EXPECT_NEAR(ca.level_at(spk, 440), tc.running, 0.01);
    EXPECT_NEAR(ca.level_at(spk, 1000), 0.25, 0.01);  // untapped process plays on
    ASSERT_EQ(ca.AudioDeviceStop(c.agg, c.io), 0);
    ca.pump(4800);
    EXPECT_NEAR(ca.level_at(spk, 440), tc.stopped, 0.01);
  }
}

TEST(SimAudio, MeasuresEachSourceAfterDeviceVolume) {
  SimAudioSystem ca;
  AudioObjectID spk = ca.add_device(speakers());
  AudioObjectID a = ca.add_process({100, true, false, SimSignal::sine(440, 0.5)});
  ca.add_process({101, true, false, SimSignal::sine(2000, 0.2)});
  ca.add_process({102, false, false, SimSignal::sine(700, 0.9)});  // not running output
  CopyProc cp;
  cp.gain = 0.5f;
  make_chain(ca, {a}, "BuiltInSpeakerDevice", cp);  // replays 440 at half level
  ca.set_volume(spk, kAudioObjectPropertyScopeOutput, 0, 0.5f);
  ASSERT_TRUE(ca.pump(4800));
  // 0.5 × 0.5 gain × 0.5 device volume = 0.125, and the direct path is muted while tapped.
  EXPECT_NEAR(ca.level_at(spk, 440), 0.125, 0.005);
  // 0.2 × 0.5 volume = 0.1, which is −20 dB.
  EXPECT_NEAR(ca.level_db_at(spk, 2000), 20 * std::log10(0.1), 0.2);
  EXPECT_LT(ca.level_db_at(spk, 700), -60);
  // Two sines of peak 0.125 and 0.1 together have a mean square of (0.125² + 0.1²) / 2.
  EXPECT_NEAR(ca.rms_db(spk), 10 * std::log10((0.125 * 0.125 + 0.1 * 0.1) / 2), 0.2);
  ca.set_mute(spk, kAudioObjectPropertyScopeOutput, true);
  ca.pump(4800);
  // Silence is reported as −200 dB, and pumping zero frames reports false.
  EXPECT_EQ(ca.rms_db(spk), -200.0);
  EXPECT_FALSE(ca.pump(0));
}

TEST(SimAudio, InjectedSuccessForAMissingDeviceTouchesNothing) {
  SimAudioSystem ca;
  // Success is injected for start and stop with no target object, and the last field set to true
  // makes each rule fire once.
  ca.inject_failure({SimCall::DeviceStart, std::nullopt, {}, {}, {}, kAudioHardwareNoError, true});
  ca.inject_failure({SimCall::DeviceStop, std::nullopt, {}, {}, {}, kAudioHardwareNoError, true});
  // An unknown device with injected success gets that status and causes no other effect.
  EXPECT_EQ(ca.AudioDeviceStart(999999, nullptr), kAudioHardwareNoError);
  EXPECT_EQ(ca.AudioDeviceStop(999999, nullptr), kAudioHardwareNoError);
}

TEST(SimAudio, FailureInjectionAndJournal) {
  SimAudioSystem ca;
  AudioObjectID spk = ca.add_device(speakers());
  AudioObjectID p = ca.add_process({100, true, false, SimSignal::sine(440, 0.5)});
  // Start fails once with the injected status; the retry at the next start succeeds.
  ca.inject_failure({SimCall::DeviceStart, std::nullopt, {}, {}, {}, -10851, true});
  // This rule targets only the speaker's output volume on element 0 and stays in force after
  // firing.
  ca.inject_failure({SimCall::GetPropertyData, spk, kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput,
                     0u, kAudioHardwareUnspecifiedError, false});
  CopyProc cp;
  Chain c = make_chain(ca, {p}, "BuiltInSpeakerDevice", cp, CATapMutedWhenTapped, false);
  EXPECT_EQ(ca.AudioDeviceStart(c.agg, c.io), -10851);
  EXPECT_FALSE(ca.is_running(c.agg));
  EXPECT_EQ(ca.AudioDeviceStart(c.agg, c.io), 0);  // the rule fired once

  OSStatus st = 0;
  read_u32(ca, spk, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0), &st);
  EXPECT_EQ(st, kAudioHardwareUnspecifiedError);
  read_u32(ca, spk, addr(kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 0), &st);
  EXPECT_EQ(st, kAudioHardwareUnspecifiedError);  // always
  read_u32(ca, spk, addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput), &st);
  EXPECT_EQ(st, 0);  // other selectors unaffected

  // Switches of the tap class.
  ca.set_tap_init_returns_nil(true);
  EXPECT_FALSE(ca.initStereoGlobalTapButExcludeProcesses({}));
  ca.set_tap_class_present(false);
  EXPECT_FALSE(ca.CATapDescriptionClassExists());

  auto mute = addr(kAudioDevicePropertyMute, kAudioObjectPropertyScopeOutput);
  std::uint32_t one = 1;
  // This rule fails one mute write on the speaker, for any scope and element.
  ca.inject_failure({SimCall::SetPropertyData, spk, kAudioDevicePropertyMute, {}, {}, kAudioHardwareIllegalOperationError, true});
  EXPECT_EQ(ca.AudioObjectSetPropertyData(spk, &mute, 0, nullptr, 4, &one), kAudioHardwareIllegalOperationError);
  EXPECT_EQ(ca.AudioObjectSetPropertyData(spk, &mute, 0, nullptr, 4, &one), 0);

  std::vector<std::pair<SimCall, OSStatus>> seen;
  // Creates, starts and property writes are journaled, and the reads above are not.
  for (const auto& e : ca.journal()) seen.emplace_back(e.call, e.status);
  std::vector<std::pair<SimCall, OSStatus>> want = {
      {SimCall::CreateProcessTap, 0},
      {SimCall::CreateAggregateDevice, 0},
      {SimCall::CreateIOProcID, 0},
      {SimCall::DeviceStart, -10851},
      {SimCall::DeviceStart, 0},
      {SimCall::SetPropertyData, kAudioHardwareIllegalOperationError},
      {SimCall::SetPropertyData, 0},
  };
  EXPECT_EQ(seen, want);
  // The last entry holds the written mute value 1, and the second holds the aggregate's UID.
  EXPECT_EQ(ca.journal().back().u32(), 1u);
  EXPECT_EQ(ca.journal()[1].text, "com.morrant.quilvo.1.0");

  // A long run keeps a bounded journal that ends with the latest call.
  ca.clear_journal();
  // 40000 writes alternate 0 and 1; the last, for i = 39999, writes 1. The journal is trimmed to
  // between 8192 and 16384 entries.
  for (std::uint32_t i = 0; i < 40000; ++i) {
    const std::uint32_t v = i % 2;
    ASSERT_EQ(ca.AudioObjectSetPropertyData(spk, &mute, 0, nullptr, 4, &v), 0);
  }
  const auto kept = ca.journal();
  EXPECT_LE(kept.size(), 16384u);
  EXPECT_GE(kept.size(), 8192u);
  EXPECT_EQ(kept.back().u32(), 1u);

  // A program that reads no journal keeps none.
  ca.keep_journal(false);
  ASSERT_EQ(ca.AudioObjectSetPropertyData(spk, &mute, 0, nullptr, 4, &one), 0);
  EXPECT_TRUE(ca.journal().empty());
}

// Who is heard where is worked out once per change: every kind of change must
// reach the next cycle.
TEST(SimAudio, WhatIsHeardFollowsEveryChangeOfTheMachine) {
  SimAudioSystem ca;
  const AudioObjectID spk = ca.add_device(speakers());
  const AudioObjectID hs = ca.add_device(headset());
  const AudioObjectID a = ca.add_process({100, true, false, SimSignal::sine(440, 0.5)});
  const AudioObjectID b = ca.add_process({101, true, false, SimSignal::sine(1000, 0.4)});
  CopyProc cp;
  cp.gain = 0.5f;  // a is heard through its tap at half level
  const Chain c = make_chain(ca, {a}, "BuiltInSpeakerDevice", cp);
  AudioObjectID extra = 0;
  using Heard = std::tuple<AudioObjectID, double, double>;  // device, frequency, level
  // Steps build on each other: each change is applied to the state left by the previous ones,
  // followed by one pump and the level checks. For example, a is heard at 0.25, which is 0.5 × the
  // 0.5 gain.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<Heard> heard;
  } steps[] = {
      {"as built", [] {}, {{spk, 440, 0.25}, {spk, 1000, 0.4}}},
      {"b plays another signal", [&] { ca.set_process_signal(b, SimSignal::sine(1500, 0.4)); },
       {{spk, 1000, 0.0}, {spk, 1500, 0.4}}},
      {"a stops", [&] { ca.set_process_running(a, false, false); }, {{spk, 440, 0.0}, {spk, 1500, 0.4}}},
      {"a plays again", [&] { ca.set_process_running(a, true, false); }, {{spk, 440, 0.25}}},
      {"a new process", [&] { extra = ca.add_process({102, true, false, SimSignal::sine(700, 0.3)}); },
       {{spk, 700, 0.3}, {spk, 440, 0.25}}},
      {"it goes away", [&] { ca.remove_process(extra); }, {{spk, 700, 0.0}}},
      {"the tap goes: a plays on its own path", [&] { ca.AudioHardwareDestroyProcessTap(c.tap); },
       {{spk, 440, 0.5}, {spk, 1500, 0.4}}},
      {"the default output moves", [&] { ca.set_default_device(kAudioHardwarePropertyDefaultOutputDevice, hs); },
       {{spk, 440, 0.0}, {spk, 1500, 0.0}, {hs, 440, 0.5}, {hs, 1500, 0.4}}},
      {"the aggregate device goes", [&] { ca.AudioHardwareDestroyAggregateDevice(c.agg); },
       {{hs, 440, 0.5}, {hs, 1500, 0.4}}},
  };
  // A failed step keeps its label in the message through SCOPED_TRACE.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    ASSERT_TRUE(ca.pump(4800));
    for (const auto& [device, frequency, level] : step.heard)
      EXPECT_NEAR(ca.level_at(device, frequency), level, 0.01) << frequency << " Hz on " << device;
  }
}

// Real-time cycles of several aggregate devices on one output while the
// machine changes and is measured from this thread (run under TSan).
TEST(SimAudio, RealTimeCyclesRunBesideMachineChanges) {
  SimAudioSystem ca;
  const AudioObjectID spk = ca.add_device(speakers());
  ca.set_drive_mode(DriveMode::RealTime, 64);
  std::vector<AudioObjectID> procs;
  std::vector<std::unique_ptr<CopyProc>> copies;
  std::vector<Chain> chains;
  // Four chains on one output, each with its own process and a distinct aggregate UID.
  for (int i = 0; i < 4; ++i) {
    procs.push_back(ca.add_process({100 + i, true, false, SimSignal::sine(300.0 + 100 * i, 0.2)}));
    copies.push_back(std::make_unique<CopyProc>());
    chains.push_back(make_chain(ca, {procs.back()}, "BuiltInSpeakerDevice", *copies.back(), CATapMutedWhenTapped,
                                true, "com.morrant.quilvo." + std::to_string(i)));
  }
  // Polls every 1 ms until every procedure has made at least n calls, or the wait limit passes.
  auto wait_calls = [&](int n) {
    return quilvo_test::eventually(
        [&] { return std::all_of(copies.begin(), copies.end(), [&](const auto& cp) { return cp->calls >= n; }); },
        quilvo_test::kWaitLimit, 1ms);
  };
  ASSERT_TRUE(wait_calls(2));
  auto devs = addr(kAudioHardwarePropertyDevices);
  // 200 rounds change signals, running state, volume and process membership while the cycles keep
  // running.
  for (int i = 0; i < 200; ++i) {
    const AudioObjectID p = procs[std::size_t(i) % procs.size()];
    ca.set_process_signal(p, SimSignal::sine(300.0 + 10 * (i % 7), 0.2));
    ca.set_process_running(p, i % 3 != 0, false);
    ca.set_volume(spk, kAudioObjectPropertyScopeOutput, 0, 0.5f + 0.1f * float(i % 5));
    const AudioObjectID extra = ca.add_process({500 + i, true, false, SimSignal::constant(0.01)});
    std::uint32_t ids[64];
    std::uint32_t size = sizeof ids;
    EXPECT_EQ(ca.AudioObjectGetPropertyData(kAudioObjectSystemObject, &devs, 0, nullptr, &size, ids), 0);
    (void)ca.level_at(spk, 300);
    (void)ca.played(spk);
    ca.remove_process(extra);
  }
  // Every chain must run two more calls after the changes than the first chain had made before
  // them.
  EXPECT_TRUE(wait_calls(copies.front()->calls + 2));
  // The drive mode goes back to manual before the chains are stopped and destroyed.
  ca.set_drive_mode(DriveMode::Manual);
  for (const auto& c : chains) {
    EXPECT_EQ(ca.AudioDeviceStop(c.agg, c.io), 0);
    EXPECT_EQ(ca.AudioHardwareDestroyAggregateDevice(c.agg), 0);
    EXPECT_EQ(ca.AudioHardwareDestroyProcessTap(c.tap), 0);
  }
}
