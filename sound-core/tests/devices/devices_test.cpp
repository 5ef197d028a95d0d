/*
 * Tests device listing, default lookups, and volume and mute writes against a simulated audio
 * system. Each listing case adds one device between two stereo neighbours and makes chosen
 * property reads fail for it. It then checks how that middle device is listed, and that the
 * neighbours stay first and last. Other tests set defaults and read them back, and check that
 * volume is clamped and written to each settable channel. They also check that a mute reports
 * success only when the write took, and that a shortened device list is used exactly as returned.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim_audio.hpp"
#include "sound_core/devices/devices.hpp"

namespace sound_core {
namespace {

namespace sim = platform::sim;
using platform::kAudioObjectPropertyScopeInput;
using platform::kAudioObjectPropertyScopeOutput;

// Packs the first four characters into a 32-bit code, with the first character in the top byte;
// the string must have at least four characters.
std::uint32_t code4(const char* s) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}

// An output device named "Device" with the given uid and a stereo output scope at volume 0.5,
// which the listing shows by default.
sim::SimDeviceSpec stereo_out(std::string uid) {
  sim::SimDeviceSpec d;
  d.uid = std::move(uid);
  d.name = "Device";
  d.output = sim::SimScope::stereo(0.5f);
  return d;
}

// A property of the device that reads fail for (global scope unless given).
struct FailRead {
  platform::AudioObjectPropertySelector selector;
  platform::AudioObjectPropertyScope scope = platform::kAudioObjectPropertyScopeGlobal;
  // Element 0 by default. The cases pass nullopt where reads of every element must fail.
  std::optional<platform::AudioObjectPropertyElement> element = 0;
};

// One listing case: a name for the trace, the middle device to add, its failing reads, and a check
// on the result.
struct ListCase {
  const char* name;
  sim::SimDeviceSpec spec;
  std::vector<FailRead> failures;
  // Called with the device as listed, or nothing when it is left out.
  std::function<void(const std::optional<Device>&)> check;
};

void listed(const std::optional<Device>& d) { EXPECT_TRUE(d.has_value()); }
void not_listed(const std::optional<Device>& d) { EXPECT_FALSE(d.has_value()); }

// Builds all listing cases in one place so that the single test below can run each one against a
// fresh system.
std::vector<ListCase> list_cases() {
  std::vector<ListCase> cases;
  auto add = [&](const char* name, sim::SimDeviceSpec spec, std::vector<FailRead> failures,
                 std::function<void(const std::optional<Device>&)> check) {
    cases.push_back({name, std::move(spec), std::move(failures), std::move(check)});
  };

  // A failed read of the hidden flag does not hide the device.
  add("hidden read fails: listed", stereo_out("a"), {{platform::kAudioDevicePropertyIsHidden}}, listed);
  {
    auto s = stereo_out("a");
    s.hidden = true;
    add("hidden: not listed", s, {}, not_listed);
  }
  {
    auto s = stereo_out("a");
    s.uid.reset();
    add("no readable UID: not listed", s, {}, not_listed);
  }
  // A uid that starts with the application's own aggregate prefix is filtered out; the bare
  // identifier without the suffix is still listed.
  add("own aggregate prefix: not listed", stereo_out("com.morrant.quilvo.4242.7"), {}, not_listed);
  add("bare bundle identifier: listed", stereo_out("com.morrant.quilvo"), {}, listed);
  {
    auto s = stereo_out("a");
    s.name.reset();
    // A device with no readable name is still listed, under a generic name.
    add("no readable name", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->name, "Audio device");
    });
  }
  struct T {
    const char* code;
    TransportKind kind;
    const char* caption;
  };
  // Each four-character transport code maps to a kind and a caption. Both Bluetooth codes map to
  // Bluetooth, and a code outside the known set maps to Other.
  for (T t : {T{"bltn", TransportKind::BuiltIn, "Built-in"}, T{"usb ", TransportKind::Usb, "USB"},
              T{"blue", TransportKind::Bluetooth, "Bluetooth"}, T{"blea", TransportKind::Bluetooth, "Bluetooth"},
              T{"hdmi", TransportKind::Hdmi, "Display"}, T{"dprt", TransportKind::DisplayPort, "Display"},
              T{"airp", TransportKind::AirPlay, "AirPlay"}, T{"thun", TransportKind::Thunderbolt, "Thunderbolt"},
              T{"virt", TransportKind::Virtual, "Virtual"}, T{"grup", TransportKind::Aggregate, "Aggregate"},
              T{"pci ", TransportKind::Other, "Audio device"}}) {
    auto s = stereo_out("a");
    s.transport = code4(t.code);
    add("transport", s, {}, [t](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->transport, t.kind) << t.code;
      EXPECT_EQ(transport_caption(d->transport), t.caption) << t.code;
    });
  }
  // An unreadable transport type also maps to Other instead of dropping the device.
  add("transport unreadable: Other", stereo_out("a"), {{platform::kAudioDevicePropertyTransportType}},
      [](const std::optional<Device>& d) {
        ASSERT_TRUE(d);
        EXPECT_EQ(d->transport, TransportKind::Other);
      });
  // An output-only device has an all-zero input scope, while its output carries two channels,
  // volume 0.5, and settable volume and mute.
  add("output only: input all zero", stereo_out("a"), {}, [](const std::optional<Device>& d) {
    ASSERT_TRUE(d);
    EXPECT_EQ(d->input, ScopeInfo{});
    EXPECT_EQ(d->output.channels, 2u);
    EXPECT_EQ(d->output.volume, 0.5f);
    EXPECT_TRUE(d->output.volume_settable);
    EXPECT_TRUE(d->output.mute_settable);
    EXPECT_FALSE(d->output.muted);
  });
  {
    auto s = stereo_out("a");
    s.output = sim::SimScope::per_channel(2, 0.2f, 0.6f);
    // Without a main-element volume, the two channel volumes are averaged: (0.2 + 0.6) / 2 = 0.4.
    add("volume on elements 1 and 2: their mean", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      ASSERT_TRUE(d->output.volume);
      EXPECT_FLOAT_EQ(*d->output.volume, 0.4f);
    });
    // With element 1's read failing, only element 2 is averaged, so its 0.6 is reported as is.
    add("only element 2 readable: its value", s,
        {{platform::kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, 1}},
        [](const std::optional<Device>& d) {
          ASSERT_TRUE(d);
          EXPECT_EQ(d->output.volume, 0.6f);
        });
    // With every element's volume read failing, the volume is absent but the channel count is
    // still read.
    add("no element readable: no volume", s,
        {{platform::kAudioDevicePropertyVolumeScalar, kAudioObjectPropertyScopeOutput, std::nullopt}},
        [](const std::optional<Device>& d) {
          ASSERT_TRUE(d);
          EXPECT_FALSE(d->output.volume);
          EXPECT_EQ(d->output.channels, 2u);
        });
  }
  {
    auto s = stereo_out("a");
    // Elements 1 and 2 are given 0.1 each, but the main element's 0.5 is reported.
    s.output.volume[1] = sim::SimVolume{0.1f, true};
    s.output.volume[2] = sim::SimVolume{0.1f, true};
    add("main element wins over 1 and 2", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->output.volume, 0.5f);
    });
  }
  {
    // Volume and mute that cannot be set are reported as such, and the current mute is still read.
    auto s = stereo_out("a");
    s.output.volume[0]->settable = false;
    s.output.mute->settable = false;
    s.output.mute->muted = true;
    add("fixed volume and mute", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_FALSE(d->output.volume_settable);
      EXPECT_FALSE(d->output.mute_settable);
      EXPECT_TRUE(d->output.muted);
    });
  }
  {
    auto s = stereo_out("a");
    // Output streams of 2 and 6 channels sum to 8. The input's single one-channel stream gives 1
    // and carries its own volume.
    s.output.streams = {2, 6};
    s.input = sim::SimScope::stereo(0.3f);
    s.input.streams = {1};
    add("channels summed over streams", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_EQ(d->output.channels, 8u);
      EXPECT_EQ(d->input.channels, 1u);
      EXPECT_EQ(d->input.volume, 0.3f);
    });
  }
  // A failed read of the output stream layout zeroes the whole output scope, volume and flags
  // included, not just the channel count.
  add("stream layout unreadable: all zero", stereo_out("a"),
      {{platform::kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput}},
      [](const std::optional<Device>& d) {
        ASSERT_TRUE(d);
        EXPECT_EQ(d->output, ScopeInfo{});
      });
  {
    // The device can be default if either scope can. When both scopes say no but the input read
    // fails, the device counts as able.
    auto s = stereo_out("a");
    s.output.can_be_default = false;
    s.input.can_be_default = false;
    add("neither scope can be default", s, {}, [](const std::optional<Device>& d) {
      ASSERT_TRUE(d);
      EXPECT_FALSE(d->can_be_default);
    });
    add("a failed can-be-default read counts as can", s,
        {{platform::kAudioDevicePropertyDeviceCanBeDefaultDevice, kAudioObjectPropertyScopeInput}},
        [](const std::optional<Device>& d) {
          ASSERT_TRUE(d);
          EXPECT_TRUE(d->can_be_default);
        });
  }
  return cases;
}

// Each case gets a fresh system, and injected failures apply only to reads of the middle device's
// id.
TEST(Devices, ListingEdgeCases) {
  for (const auto& c : list_cases()) {
    SCOPED_TRACE(c.name);
    sim::SimAudioSystem audio;
    const auto before = audio.add_device(stereo_out("before"));
    const auto id = audio.add_device(c.spec);
    const auto after = audio.add_device(stereo_out("after"));
    for (const auto& f : c.failures) {
      sim::SimFailure rule{sim::SimCall::GetPropertyData, id, f.selector, f.scope, f.element, -1, false};
      audio.inject_failure(rule);
    }
    const auto devices = list_devices(audio);
    // Neighbours are never affected, and the order is the system's.
    ASSERT_GE(devices.size(), 2u);
    EXPECT_EQ(devices.front().id, before);
    EXPECT_EQ(devices.back().id, after);
    c.check(find_device_by_id(devices, id));
  }
}

// A fresh simulated system has no defaults for either direction.
TEST(Devices, DefaultsAndLookUps) {
  sim::SimAudioSystem audio;
  EXPECT_FALSE(default_output_device(audio));  // id 0 counts as none
  EXPECT_FALSE(default_input_device(audio));

  const auto a = audio.add_device(stereo_out("A"));
  auto mic = stereo_out("Mic");
  mic.output = {};
  mic.input = sim::SimScope::stereo(0.7f);
  const auto m = audio.add_device(mic);
  // The alert role is set too; the system output default then reads back as the first device.
  set_default_device(audio, DefaultRole::Output, a);
  set_default_device(audio, DefaultRole::Input, m);
  set_default_device(audio, DefaultRole::Alert, a);
  EXPECT_EQ(default_output_device(audio), a);
  EXPECT_EQ(default_input_device(audio), m);
  EXPECT_EQ(audio.default_device(platform::kAudioHardwarePropertyDefaultSystemOutputDevice), a);

  // A refused write changes nothing and reports nothing.
  set_default_device(audio, DefaultRole::Output, m);
  EXPECT_EQ(default_output_device(audio), a);

  const auto devices = list_devices(audio);
  // find_device matches a uid exactly, including its letter case.
  EXPECT_EQ(find_device(devices, "Mic")->id, m);
  EXPECT_FALSE(find_device(devices, "mic"));
  EXPECT_EQ(find_device_by_id(devices, a)->uid, "A");
  EXPECT_FALSE(find_device_by_id(devices, 999));
}

// Element 2's volume is fixed, so each write reaches element 1 only. Requests outside 0..1 are
// clamped, so 1.5 writes 1.0 and -0.2 writes 0.0.
TEST(Devices, VolumeIsClampedAndWrittenToEverySettableChannel) {
  sim::SimAudioSystem audio;
  auto spec = stereo_out("A");
  spec.output = sim::SimScope::per_channel(2, 0.5f, 0.5f);
  spec.output.volume[2]->settable = false;
  const auto a = audio.add_device(spec);

  struct Case {
    float in;
    float written;
  };
  for (Case c : {Case{1.5f, 1.0f}, Case{-0.2f, 0.0f}, Case{0.3f, 0.3f}}) {
    // The journal is cleared so that only this call's writes are counted.
    audio.clear_journal();
    set_device_volume(audio, a, Scope::Output, c.in);
    std::vector<std::pair<platform::AudioObjectPropertyElement, float>> writes;
    for (const auto& e : audio.journal())
      if (e.call == sim::SimCall::SetPropertyData) writes.emplace_back(e.address.mElement, *e.f32());
    ASSERT_EQ(writes.size(), 1u) << c.in;  // element 2 is not settable
    EXPECT_EQ(writes[0].first, 1u);
    EXPECT_EQ(writes[0].second, c.written) << c.in;
  }
  // The last request, 0.3, stays on element 1, and element 2 keeps its starting 0.5.
  EXPECT_EQ(audio.volume(a, kAudioObjectPropertyScopeOutput, 1), 0.3f);
  EXPECT_EQ(audio.volume(a, kAudioObjectPropertyScopeOutput, 2), 0.5f);
}

TEST(Devices, MuteReportsOnlyASucceededWrite) {
  sim::SimAudioSystem audio;
  const auto a = audio.add_device(stereo_out("A"));
  auto fixed = stereo_out("Fixed");
  fixed.output.mute->settable = false;
  const auto f = audio.add_device(fixed);
  auto none = stereo_out("None");
  none.output.mute.reset();
  const auto n = audio.add_device(none);

  EXPECT_TRUE(set_device_mute(audio, a, Scope::Output, true));
  EXPECT_EQ(audio.muted(a, kAudioObjectPropertyScopeOutput), true);
  // A mute that cannot be set, a device with no mute control, and a scope with no channels all
  // report failure.
  EXPECT_FALSE(set_device_mute(audio, f, Scope::Output, true));
  EXPECT_FALSE(set_device_mute(audio, n, Scope::Output, true));
  EXPECT_FALSE(set_device_mute(audio, a, Scope::Input, true));  // no input scope

  // The injected write failure makes the next mute write fail, and the write after it succeeds.
  audio.inject_failure({sim::SimCall::SetPropertyData, a, platform::kAudioDevicePropertyMute, {}, {}, -1, true});
  EXPECT_FALSE(set_device_mute(audio, a, Scope::Output, false));
  EXPECT_TRUE(set_device_mute(audio, a, Scope::Output, false));
}

TEST(Devices, ShortenedDeviceListGivesOnlyTheIdsReturned) {
  sim::SimAudioSystem audio;
  audio.add_device(stereo_out("A"));
  audio.add_device(stereo_out("B"));
  // The system returns one id fewer than it has devices, so only the first device is listed.
  audio.set_list_shortfall(platform::kAudioObjectSystemObject, platform::kAudioHardwarePropertyDevices, 1);
  const auto devices = list_devices(audio);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].uid, "A");
}

}  // namespace
}  // namespace sound_core
