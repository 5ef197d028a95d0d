// Process taps and their private aggregate devices: construction of the four
// platform objects in order, and their teardown in reverse.
#include "sound_core/audio/tap.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "sound_core/devices/devices.hpp"
#include "sound_core/log.hpp"

namespace sound_core {

// Each create_tap call takes the next number with fetch_add, so concurrent calls get distinct
// values; the number goes into the tap's name and into its aggregate device UID, keeping the UIDs
// this process creates apart.
std::atomic<std::uint64_t> tap_counter{0};

namespace {

// The status is cast to a signed 32-bit value so that negative codes print as negative numbers
// rather than as large unsigned ones.
std::string call_failed(const char* call, platform::OSStatus status) {
  return fmt::format("{} failed ({})", call, static_cast<std::int32_t>(status));
}

// The process object of a pid ('id2p'); 0 when the read fails.
platform::AudioObjectID own_process_object(platform::CoreAudio& audio, platform::Pid pid) {
  const platform::AudioObjectPropertyAddress addr{platform::kAudioHardwarePropertyTranslatePIDToProcessObject,
                                                  platform::kAudioObjectPropertyScopeGlobal,
                                                  platform::kAudioObjectPropertyElementMain};
  platform::AudioObjectID object = 0;
  std::uint32_t size = sizeof object;
  const platform::OSStatus st = audio.AudioObjectGetPropertyData(platform::kAudioObjectSystemObject, &addr,
                                                                 sizeof pid, &pid, &size, &object);
  // A read that fails, or that returns fewer bytes than an object id, yields 0, and create_tap
  // treats 0 as an unknown process.
  if (st != platform::kAudioHardwareNoError || size != sizeof object) return 0;
  return object;
}

}  // namespace

// The handles are exchanged for null or 0, so the moved-from Tap's destructor runs drop_tap with
// no platform pointer and no ids, and it makes no platform calls.
Tap::Tap(Tap&& other) noexcept
    : spec(std::move(other.spec)),
      output_uid(std::move(other.output_uid)),
      params(std::move(other.params)),
      io_proc(std::exchange(other.io_proc, nullptr)),
      context(std::move(other.context)),
      tap_id(std::exchange(other.tap_id, 0)),
      aggregate_id(std::exchange(other.aggregate_id, 0)),
      audio(std::exchange(other.audio, nullptr)) {}

// The platform objects this Tap already owns are dropped before it takes over the other Tap's
// objects. The self-check stops drop_tap from destroying the very handles that would be taken
// next.
Tap& Tap::operator=(Tap&& other) noexcept {
  if (this != &other) {
    drop_tap(*this);
    spec = std::move(other.spec);
    output_uid = std::move(other.output_uid);
    params = std::move(other.params);
    io_proc = std::exchange(other.io_proc, nullptr);
    context = std::move(other.context);
    tap_id = std::exchange(other.tap_id, 0);
    aggregate_id = std::exchange(other.aggregate_id, 0);
    audio = std::exchange(other.audio, nullptr);
  }
  return *this;
}

// Teardown runs on every exit path of create_tap that leaves a half-built Tap behind.
Tap::~Tap() { drop_tap(*this); }

// The UID is the shared prefix, then the pid, a dot and the counter value. For example, pid 812
// and counter 3 give the prefix followed by "812.3".
std::string aggregate_device_uid(platform::Pid pid, std::uint64_t n) {
  return fmt::format("{}{}.{}", own_device_prefix, static_cast<std::uint32_t>(pid), n);
}

// The output device is the only sub-device, the main sub-device and the clock source. The single
// tap entry has drift compensation on, and the tap starts automatically with the device.
platform::CFDictionary aggregate_description(const std::string& aggregate_uid, const std::string& output_uid,
                                             const std::string& tap_uid) {
  using platform::CFArray;
  using platform::CFDictionary;
  CFDictionary sub;
  sub.set(platform::kAudioSubDeviceUIDKey, output_uid);
  CFDictionary tap;
  tap.set(platform::kAudioSubTapUIDKey, tap_uid);
  tap.set(platform::kAudioSubTapDriftCompensationKey, true);

  CFDictionary d;
  d.set(platform::kAudioAggregateDeviceNameKey, kAggregateDeviceName);
  d.set(platform::kAudioAggregateDeviceUIDKey, aggregate_uid);
  d.set(platform::kAudioAggregateDeviceIsPrivateKey, true);
  d.set(platform::kAudioAggregateDeviceIsStackedKey, false);
  d.set(platform::kAudioAggregateDeviceMainSubDeviceKey, output_uid);
  d.set(platform::kAudioAggregateDeviceClockDeviceKey, output_uid);
  d.set(platform::kAudioAggregateDeviceSubDeviceListKey, CFArray{platform::CFValue(std::move(sub))});
  d.set(platform::kAudioAggregateDeviceTapListKey, CFArray{platform::CFValue(std::move(tap))});
  d.set(platform::kAudioAggregateDeviceTapAutoStartKey, true);
  return d;
}

// Counts the input streams of the device whose UID equals output_uid. render_callback skips that
// many input buffers before it looks for the tap's channels. It returns 0 when no device matches
// or a read fails.
std::uint32_t input_skip(platform::CoreAudio& audio, const std::string& output_uid) {
  for (const auto id : device_ids(audio)) {
    const auto uid = device_uid(audio, id);
    if (!uid || *uid != output_uid) continue;
    const platform::AudioObjectPropertyAddress addr{platform::kAudioDevicePropertyStreams,
                                                    platform::kAudioObjectPropertyScopeInput,
                                                    platform::kAudioObjectPropertyElementMain};
    std::uint32_t size = 0;
    if (audio.AudioObjectGetPropertyDataSize(id, &addr, 0, nullptr, &size) != platform::kAudioHardwareNoError)
      return 0;
    std::vector<platform::AudioObjectID> streams(size / sizeof(platform::AudioObjectID));
    if (streams.empty()) return 0;
    std::uint32_t io_size = static_cast<std::uint32_t>(streams.size() * sizeof(platform::AudioObjectID));
    if (audio.AudioObjectGetPropertyData(id, &addr, 0, nullptr, &io_size, streams.data()) !=
        platform::kAudioHardwareNoError)
      return 0;
    // The smaller of the two sizes is used in case the second read reports fewer bytes than the
    // first one announced.
    return std::min<std::uint32_t>(io_size, size) / sizeof(platform::AudioObjectID);
  }
  return 0;
}

// The nominal rate is read as a double and narrowed to float. Any failed read or unusable value
// gives 48000.
float tap_sample_rate(platform::CoreAudio& audio, platform::AudioObjectID device) {
  constexpr float fallback = 48000.0f;
  const platform::AudioObjectPropertyAddress addr{platform::kAudioDevicePropertyNominalSampleRate,
                                                  platform::kAudioObjectPropertyScopeGlobal,
                                                  platform::kAudioObjectPropertyElementMain};
  double rate = 0.0;
  std::uint32_t size = sizeof rate;
  if (audio.AudioObjectGetPropertyData(device, &addr, 0, nullptr, &size, &rate) != platform::kAudioHardwareNoError ||
      size != sizeof rate)
    return fallback;
  // A zero, negative or non-finite rate would make every glide and filter
  // coefficient meaningless; it counts as a failed read.
  const float r = static_cast<float>(rate);
  if (!std::isfinite(r) || !(r > 0.0f)) return fallback;
  return r;
}

TapResult create_tap(platform::CoreAudio& audio, platform::Pid own_pid, TapSpec spec, const std::string& output_uid,
                     std::shared_ptr<TapParams> params) {
  // The number is taken before any check, so a failed attempt also uses one up.
  const std::uint64_t n = tap_counter.fetch_add(1);
  const std::string name = fmt::format("Quilvo tap {}", n);
  TapResult result;

  if (!audio.CATapDescriptionClassExists()) {
    result.error = "process taps need macOS 14.2";
    return result;
  }

  std::vector<std::uint32_t> ids = spec.processes;
  if (spec.exclude) {
    const platform::AudioObjectID own = own_process_object(audio, own_pid);
    if (own == 0) {
      result.error = "Quilvo's own audio process is not known yet";
      return result;
    }
    // In exclude mode the global tap leaves out the listed processes. Adding this process's own
    // object keeps its own output out of the captured mix, and the find check prevents a duplicate
    // entry.
    if (std::find(ids.begin(), ids.end(), own) == ids.end()) ids.push_back(own);
  }

  auto description = spec.exclude ? audio.initStereoGlobalTapButExcludeProcesses(std::move(ids))
                                  : audio.initStereoMixdownOfProcesses(std::move(ids));
  if (!description) {
    result.error = "CATapDescription init returned nil";
    return result;
  }
  description->setName(name);
  description->setPrivate(true);
  // With this behaviour the tapped processes are muted while the tap is in use, so only the
  // processed render output is heard.
  description->setMuteBehavior(platform::CATapMutedWhenTapped);
  // This UID is how the aggregate's tap list refers to the tap created next.
  const std::string tap_uid = description->UUIDString();

  platform::AudioObjectID tap_id = 0;
  if (const auto st = audio.AudioHardwareCreateProcessTap(*description, &tap_id); st != platform::kAudioHardwareNoError) {
    result.error = call_failed("AudioHardwareCreateProcessTap", st);
    return result;
  }

  // From here on every failure drops the half-built tap before returning.
  Tap tap;
  // The platform pointer and tap_id are set before any later step can fail, so the local Tap's
  // destructor can destroy the process tap on each early return.
  tap.audio = &audio;
  tap.spec = std::move(spec);
  tap.output_uid = output_uid;
  tap.params = params;
  tap.tap_id = tap_id;

  const std::string agg_uid = aggregate_device_uid(own_pid, n);
  platform::AudioObjectID aggregate_id = 0;
  if (const auto st =
          audio.AudioHardwareCreateAggregateDevice(aggregate_description(agg_uid, output_uid, tap_uid), &aggregate_id);
      st != platform::kAudioHardwareNoError) {
    result.error = call_failed("AudioHardwareCreateAggregateDevice", st);
    return result;
  }
  tap.aggregate_id = aggregate_id;

  const std::uint32_t skip = input_skip(audio, output_uid);
  // The rate comes from the aggregate device, whose clock drives render_callback.
  const float rate = tap_sample_rate(audio, aggregate_id);

  auto context = std::make_unique<RenderContext>();
  // design_eq reads sample_rate, so the rate has to be set first. Designing here also records the
  // current sequence value in last_seq, so the first callback redesigns only if the parameters
  // change afterwards.
  context->state.sample_rate = rate;
  // The first samples start at the target, without a glide.
  context->state.gain = params->load_gain() * params->load_factor();
  design_eq(context->state, *params);
  // The context holds its own reference, so the parameter block lives as long as the render
  // procedure can read it.
  context->params = std::move(params);
  context->input_skip = skip;
  tap.context = std::move(context);

  platform::AudioDeviceIOProcID io_proc = nullptr;
  // The raw context pointer becomes the procedure's client data. The unique_ptr in tap keeps it
  // alive until drop_tap has stopped the procedure.
  if (const auto st = audio.AudioDeviceCreateIOProcID(aggregate_id, render_callback, tap.context.get(), &io_proc);
      st != platform::kAudioHardwareNoError) {
    result.error = call_failed("AudioDeviceCreateIOProcID", st);
    return result;
  }
  tap.io_proc = io_proc;

  if (const auto st = audio.AudioDeviceStart(aggregate_id, io_proc); st != platform::kAudioHardwareNoError) {
    result.error = call_failed("AudioDeviceStart", st);
    return result;
  }

  // Moving leaves the local tap with null handles, so its destructor releases nothing.
  result.tap.emplace(std::move(tap));
  return result;
}

// Teardown runs in the reverse order of construction: stop the procedure, destroy it, then the
// aggregate device, then the process tap. All fields are cleared afterwards, so a second call does
// nothing.
void drop_tap(Tap& tap) {
  platform::CoreAudio* audio = tap.audio;
  bool io_stopped = true;
  if (audio != nullptr) {
    if (tap.io_proc != nullptr) {
      const auto stop = audio->AudioDeviceStop(tap.aggregate_id, tap.io_proc);
      const auto destroy = audio->AudioDeviceDestroyIOProcID(tap.aggregate_id, tap.io_proc);
      // When there is no procedure, io_stopped stays true. Otherwise both the stop and the destroy
      // calls must succeed before the context may be freed.
      io_stopped = stop == platform::kAudioHardwareNoError && destroy == platform::kAudioHardwareNoError;
    }
    if (tap.aggregate_id != 0) audio->AudioHardwareDestroyAggregateDevice(tap.aggregate_id);
    if (tap.tap_id != 0) audio->AudioHardwareDestroyProcessTap(tap.tap_id);
  }
  if (tap.context && !io_stopped) {
    // Without a confirmed stop the I/O thread may still be inside the
    // procedure; a leaked context (and its reference to the parameter block)
    // is the only safe outcome.
    log::get("sound_core::mixer")
        ->warn("tap {} could not be stopped; its render context is kept", tap.aggregate_id);
    static_cast<void>(tap.context.release());
  }
  tap.io_proc = nullptr;
  tap.aggregate_id = 0;
  tap.tap_id = 0;
  // After the release above, the pointer is already null, so this reset frees the context only
  // when the stop was confirmed.
  tap.context.reset();
  tap.spec = {};
  tap.output_uid.clear();
  tap.params.reset();
  tap.audio = nullptr;
}

}  // namespace sound_core
