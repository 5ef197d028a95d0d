// I/O procedures and cycles: who is heard where (the routing), what an
// aggregate device's procedures read and write, what output devices play,
// and the real-time threads.
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "platform/signal_stack.hpp"
#include "sim_audio/impl.hpp"

namespace platform::sim {

namespace {

AudioBufferList* make_list(std::vector<std::max_align_t>& mem, std::uint32_t count) {
  std::size_t bytes = audio_buffer_list_size(std::max<std::uint32_t>(count, 1));
  mem.assign((bytes + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
  auto* list = reinterpret_cast<AudioBufferList*>(mem.data());
  list->mNumberBuffers = count;
  return list;
}

}  // namespace

void add_signal(const SimSignal& s, std::uint64_t pos, double rate, std::uint32_t frames, float* out,
                std::uint32_t stride, std::uint32_t channels) {
  if (s.kind == SimSignal::Kind::Silence || channels == 0) return;
  if (s.kind == SimSignal::Kind::Sine) {
    // A phasor turned by one sample's angle per frame, put back on the exact
    // phase every kAnchor frames: a sine per anchor instead of per sample,
    // with the rounding of the turns kept far below a float's resolution.
    constexpr std::uint32_t kAnchor = 64;
    const double step = kTwoPi * s.frequency / rate;
    const double step_re = std::cos(step), step_im = std::sin(step);
    double re = 0, im = 0;
    for (std::uint32_t j = 0; j < frames; ++j) {
      if (j % kAnchor == 0) {
        const double phase = kTwoPi * s.frequency * (double(pos + j) / rate);
        re = std::cos(phase);
        im = std::sin(phase);
      } else {
        const double r = re * step_re - im * step_im;
        im = re * step_im + im * step_re;
        re = r;
      }
      const float x = float(s.level * im);
      for (std::uint32_t c = 0; c < channels; ++c) out[std::size_t(j) * stride + c] += x;
    }
    return;
  }
  // A constant: the same value in every frame.
  const float x = float(s.level);
  for (std::uint32_t j = 0; j < frames; ++j)
    for (std::uint32_t c = 0; c < channels; ++c) out[std::size_t(j) * stride + c] += x;
}

void SimAudioSystem::Impl::alloc_playback(Device& d) {
  Playback& p = *d.play;
  p.channels = d.spec.output.channels();
  p.streams = std::uint32_t(d.spec.output.streams.size());
  p.rate = d.spec.sample_rate;
  p.mix.assign(std::size_t(opt.max_frames) * p.channels, 0.0f);
  p.played.assign(std::size_t(opt.max_frames) * p.channels, 0.0f);
  p.played_frames = 0;
}

void SimAudioSystem::Impl::alloc_io(Device& d) {
  IoState& io = *d.io;
  io.in_channels = d.spec.input.streams;
  io.out_channels = d.spec.output.streams;
  io.in_data.clear();
  io.out_data.clear();
  for (auto c : io.in_channels) io.in_data.emplace_back(std::size_t(opt.max_frames) * c, 0.0f);
  for (auto c : io.out_channels) io.out_data.emplace_back(std::size_t(opt.max_frames) * c, 0.0f);
  io.in_list = make_list(io.in_list_mem, std::uint32_t(io.in_channels.size()));
  io.out_list = make_list(io.out_list_mem, std::uint32_t(io.out_channels.size()));
  io.snapshot.reserve(64);
  io.subs.reserve(d.subdevices.size());
  io.sub_gains.resize(d.subdevices.size());
}

// ---- routing ----

std::shared_ptr<const Routing> SimAudioSystem::Impl::current_routing() {
  if (routing && !routing_stale) return routing;
  auto r = std::make_shared<Routing>();
  r->default_output = d_out;

  // Taps being read: those of running aggregate devices that start them.
  std::unordered_set<std::string> read;
  for (const auto& [id, d] : devices)
    if (d.aggregate && d.tap_autostart && d.io_running()) read.insert(d.tap_uids.begin(), d.tap_uids.end());

  std::unordered_map<AudioObjectID, std::size_t> order;  // process -> place in proc_order
  order.reserve(proc_order.size());
  for (std::size_t i = 0; i < proc_order.size(); ++i) order.emplace(proc_order[i], i);

  // The processes each tap captures, in process order.
  std::unordered_map<std::string, std::vector<AudioObjectID>> captured;
  std::unordered_set<AudioObjectID> muted;
  for (const auto& [id, t] : taps) {
    const auto& listed = t.desc.processes();
    std::vector<AudioObjectID> got;
    if (t.desc.isExclusive()) {
      const std::unordered_set<AudioObjectID> skip(listed.begin(), listed.end());
      for (auto p : proc_order)
        if (!skip.count(p)) got.push_back(p);
    } else {
      std::vector<std::size_t> places;
      for (auto p : listed)
        if (auto it = order.find(p); it != order.end()) places.push_back(it->second);
      std::sort(places.begin(), places.end());
      places.erase(std::unique(places.begin(), places.end()), places.end());
      for (auto i : places) got.push_back(proc_order[i]);
    }
    const auto behavior = t.desc.muteBehavior();
    if (behavior == CATapMuted || (behavior == CATapMutedWhenTapped && read.count(t.desc.UUIDString())))
      muted.insert(got.begin(), got.end());
    captured[t.desc.UUIDString()] = std::move(got);
  }

  for (auto pid : proc_order) {
    const SimProcessSpec& p = procs.at(pid).spec;
    if (p.running_output && p.signal.kind != SimSignal::Kind::Silence && !muted.count(pid))
      r->direct.push_back(p.signal);
  }
  for (const auto& [id, d] : devices) {
    if (!d.aggregate || !d.tap_autostart) continue;
    auto& inputs = r->tap_inputs[id];
    for (const auto& uid : d.tap_uids) {
      auto& signals = inputs.emplace_back();
      auto it = captured.find(uid);
      if (it == captured.end()) continue;  // the tap is gone: silence
      for (auto pid : it->second) {
        const SimProcessSpec& p = procs.at(pid).spec;
        if (p.running_output && p.signal.kind != SimSignal::Kind::Silence) signals.push_back(p.signal);
      }
    }
  }
  routing = std::move(r);
  routing_stale = false;
  return routing;
}

// ---- mixing ----

void SimAudioSystem::Impl::output_gains(const Device& d, std::vector<float>& gains) {
  const SimScope& s = d.spec.output;
  const std::uint32_t ch = s.channels();
  gains.assign(ch, 1.0f);
  for (std::uint32_t c = 0; c < ch; ++c) {
    float g = 1.0f;
    if (s.volume[0]) g *= clamp01(s.volume[0]->value);
    if (c < 2 && s.volume[c + 1]) g *= clamp01(s.volume[c + 1]->value);
    if (s.mute && s.mute->muted) g = 0.0f;
    gains[c] = g;
  }
}

// Zeroes the device's mix and adds the direct paths playing on it (p.mu held).
void SimAudioSystem::Impl::begin_mix(Playback& p, const Routing& r, AudioObjectID id, std::uint32_t frames) {
  const std::uint32_t ch = p.channels;
  std::fill(p.mix.begin(), p.mix.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
  if (ch == 0 || id != r.default_output) return;
  for (const auto& s : r.direct) add_signal(s, p.sample_pos, p.rate, frames, p.mix.data(), ch, std::min(ch, 2u));
}

// Applies volume and mute and keeps the result as played (p.mu held).
void SimAudioSystem::Impl::finish_mix(Playback& p, const std::vector<float>& gains, std::uint32_t frames) {
  const std::uint32_t ch = std::min<std::uint32_t>(p.channels, std::uint32_t(gains.size()));
  for (std::uint32_t c = 0; c < ch; ++c)
    for (std::uint32_t j = 0; j < frames; ++j)
      p.played[std::size_t(j) * p.channels + c] = p.mix[std::size_t(j) * p.channels + c] * gains[c];
  p.played_frames = frames;
  p.sample_pos += frames;
}

// One I/O cycle of an aggregate device. standalone: also renders the
// sub-devices around it (real-time mode, where no pump does). The system
// lock is taken only when the machine changed since the last cycle, to read
// what the cycle needs; samples are made and mixed without it.
void SimAudioSystem::Impl::run_cycle(const std::shared_ptr<IoState>& io, AudioObjectID id, std::uint32_t frames,
                                     bool standalone) {
  std::lock_guard io_lk(io->io_mu);
  if (io->gone) return;
  if (const std::uint64_t gen = generation.load(); gen != io->plan_generation) {
    std::lock_guard lk(mu);
    Device* agg = device(id);
    if (!agg || agg->io != io) return;
    io->snapshot.clear();
    for (const auto& p : io->procs)
      if (p.started) io->snapshot.push_back(p);
    io->routing = current_routing();
    io->rate = agg->spec.sample_rate;
    io->tap_count = agg->tap_uids.size();
    io->sub_ids = agg->subdevices;
    io->subs.clear();
    io->locked.clear();
    io->sub_gains.resize(io->sub_ids.size());
    for (std::size_t k = 0; k < io->sub_ids.size(); ++k) {
      Device* sub = device(io->sub_ids[k]);
      io->subs.push_back(sub ? sub->play : nullptr);
      if (sub) {
        output_gains(*sub, io->sub_gains[k]);
        io->locked.push_back(sub->play.get());
      }
    }
    // In address order, so two cycles sharing devices cannot deadlock.
    std::sort(io->locked.begin(), io->locked.end());
    io->locked.erase(std::unique(io->locked.begin(), io->locked.end()), io->locked.end());
    // A change made while this plan was read moved the generation again:
    // the next cycle reads once more.
    io->plan_generation = gen;
  }
  if (io->snapshot.empty()) return;
  const Routing* r = io->routing.get();
  const double rate = io->rate;
  const std::size_t tap_count = io->tap_count;
  const auto& sub_ids = io->sub_ids;

  // Run on the clock of the first sub-device, so a tapped signal stays in
  // phase with its own direct path.
  if (!io->subs.empty() && io->subs.front()) {
    std::lock_guard pl(io->subs.front()->mu);
    io->sample_pos = io->subs.front()->sample_pos;
  }

  // Input: the taps' signals; output: cleared.
  const auto inputs = r->tap_inputs.find(id);
  const std::size_t tap_first = io->in_channels.size() - tap_count;
  for (std::size_t b = 0; b < io->in_channels.size(); ++b) {
    auto& buf = io->in_data[b];
    const std::uint32_t ch = io->in_channels[b];
    std::fill(buf.begin(), buf.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
    if (b >= tap_first && inputs != r->tap_inputs.end() && b - tap_first < inputs->second.size())
      for (const auto& s : inputs->second[b - tap_first]) add_signal(s, io->sample_pos, rate, frames, buf.data(), ch, ch);
    *audio_buffer_at(io->in_list, std::uint32_t(b)) = AudioBuffer{ch, frames * ch * 4, buf.data()};
  }
  for (std::size_t b = 0; b < io->out_channels.size(); ++b) {
    auto& buf = io->out_data[b];
    const std::uint32_t ch = io->out_channels[b];
    std::fill(buf.begin(), buf.begin() + std::ptrdiff_t(frames) * ch, 0.0f);
    *audio_buffer_at(io->out_list, std::uint32_t(b)) = AudioBuffer{ch, frames * ch * 4, buf.data()};
  }
  io->in_list->mNumberBuffers = std::uint32_t(io->in_channels.size());
  io->out_list->mNumberBuffers = std::uint32_t(io->out_channels.size());

  AudioTimeStamp ts{};
  ts.mSampleTime = double(io->sample_pos);
  ts.mHostTime = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  ts.mRateScalar = 1.0;
  ts.mFlags = 3;  // sample time and host time valid

  io->cycle_thread.store(std::this_thread::get_id());
  for (const auto& p : io->snapshot) {
    // Reset sizes a procedure may have changed in the previous call.
    for (std::uint32_t b = 0; b < io->out_list->mNumberBuffers; ++b)
      audio_buffer_at(io->out_list, b)->mDataByteSize = frames * io->out_channels[b] * 4;
    p.proc(id, &ts, io->in_list, &ts, io->out_list, &ts, p.client);
  }
  io->cycle_thread.store(std::thread::id{});

  if (io->gone) return;  // destroyed from inside its procedure

  // Every sub-device's playback is locked for the whole routing: a device
  // rendered by several aggregate devices still gets one whole cycle from
  // each.
  for (auto* p : io->locked) p->mu.lock();
  if (standalone)
    for (std::size_t k = 0; k < io->subs.size(); ++k)
      if (io->subs[k]) begin_mix(*io->subs[k], *r, sub_ids[k], frames);
  std::size_t b = 0;
  for (const auto& sub : io->subs) {
    if (!sub) continue;
    const std::uint32_t dev_ch = sub->channels;
    std::uint32_t first = 0;
    for (std::uint32_t k = 0; k < sub->streams && b < io->out_channels.size(); ++k, ++b) {
      const std::uint32_t ch = io->out_channels[b];
      const auto& buf = io->out_data[b];
      for (std::uint32_t j = 0; j < frames; ++j)
        for (std::uint32_t c = 0; c < ch && first + c < dev_ch; ++c)
          sub->mix[std::size_t(j) * dev_ch + first + c] += buf[std::size_t(j) * ch + c];
      first += ch;
    }
  }
  if (standalone)
    for (std::size_t k = 0; k < io->subs.size(); ++k)
      if (io->subs[k]) finish_mix(*io->subs[k], io->sub_gains[k], frames);
  for (auto it = io->locked.rbegin(); it != io->locked.rend(); ++it) (*it)->mu.unlock();
  io->sample_pos += frames;
  io->cycles++;
}

// ---- real-time threads ----

bool SimAudioSystem::Impl::start_thread(Device& d) {
  IoState& io = *d.io;
  std::lock_guard tl(io.thread_mu);
  if (io.thread.joinable()) return true;
  auto stop = std::make_shared<bool>(false);
  io.thread_stop = stop;
  auto io_ptr = d.io;
  AudioObjectID id = d.id;
  std::uint32_t frames = rt_frames;
  double rate = d.spec.sample_rate > 0 ? d.spec.sample_rate : 48000.0;
  // Under a process limit no thread may be had: the device does not start,
  // as a real one reports a failed start.
  try {
    io.thread = std::thread([this, io_ptr, stop, id, frames, rate] {
      const SignalStack signal_stack;
      set_thread_name("sim-io-" + std::to_string(id));
      auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(double(frames) / rate));
      auto next = std::chrono::steady_clock::now();
      for (;;) {
        {
          std::unique_lock tl(io_ptr->thread_mu);
          if (io_ptr->thread_cv.wait_until(tl, next, [&] { return *stop; })) return;
        }
        run_cycle(io_ptr, id, frames, true);
        next += period;
        auto now = std::chrono::steady_clock::now();
        if (next < now - period * 4) next = now;  // fell far behind: do not burst
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// Stops a device's thread (mu NOT held). Joins unless called from it.
void SimAudioSystem::Impl::stop_thread(IoState& io) {
  std::thread t;
  {
    std::lock_guard tl(io.thread_mu);
    if (io.thread_stop) *io.thread_stop = true;
    t = std::move(io.thread);
  }
  io.thread_cv.notify_all();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

// Stops the thread of a device that went idle; a start that raced in
// meanwhile gets its thread back (mu NOT held).
void SimAudioSystem::Impl::settle_thread(AudioObjectID id, const std::shared_ptr<IoState>& io) {
  stop_thread(*io);
  std::lock_guard lk(mu);
  Device* d = device(id);
  if (d && d->io == io && d->aggregate && d->io_running() && mode == DriveMode::RealTime) (void)start_thread(*d);
}

// Waits until a running cycle of `io` has returned (mu NOT held).
void SimAudioSystem::Impl::wait_cycle(IoState& io) {
  if (io.cycle_thread.load() == std::this_thread::get_id()) return;  // stopping from inside the procedure
  std::lock_guard wait(io.io_mu);
}

// Stops every procedure of a device and waits for it (mu NOT held on entry;
// taken inside).
void SimAudioSystem::Impl::stop_all(AudioObjectID id) {
  std::shared_ptr<IoState> io;
  {
    std::lock_guard lk(mu);
    Device* d = device(id);
    if (!d) return;
    io = d->io;
    for (auto& p : io->procs) p.started = false;
    reroute();
  }
  wait_cycle(*io);
  stop_thread(*io);
}

// ---- I/O procedure calls ----

OSStatus SimAudioSystem::AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* client_data,
                                                   AudioDeviceIOProcID* out_proc_id) {
  if (!out_proc_id) return kAudioHardwareIllegalOperationError;
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  Device* d = impl_->device(device);
  if (auto s = impl_->injected(SimCall::CreateIOProcID, device, nullptr)) status = *s;
  else if (!d) status = kAudioHardwareBadObjectError;
  else if (!proc) status = kAudioHardwareIllegalOperationError;
  std::string text;
  if (status == kAudioHardwareNoError) {
    IoProcEntry e{impl_->next_proc_id++, proc, client_data, false};
    d->io->procs.push_back(e);
    *out_proc_id = reinterpret_cast<AudioDeviceIOProcID>(e.id);
    text = std::to_string(e.id);
  }
  impl_->record(SimCall::CreateIOProcID, device, status, text);
  return status;
}

OSStatus SimAudioSystem::AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::shared_ptr<IoState> io;
  bool was_started = false;
  bool idle = false;
  {
    std::lock_guard lk(impl_->mu);
    OSStatus status = kAudioHardwareNoError;
    Device* d = impl_->device(device);
    if (auto s = impl_->injected(SimCall::DestroyIOProcID, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else {
      auto it = std::find_if(d->io->procs.begin(), d->io->procs.end(), [&](const IoProcEntry& e) { return e.id == pid; });
      if (it == d->io->procs.end()) status = kAudioHardwareIllegalOperationError;
      else {
        was_started = it->started;
        d->io->procs.erase(it);
        io = d->io;
        idle = !d->io_running();
        impl_->reroute();
      }
    }
    impl_->record(SimCall::DestroyIOProcID, device, status, std::to_string(pid));
    if (status != kAudioHardwareNoError) return status;
  }
  // A started procedure is stopped first, with the same guarantee as a stop.
  if (was_started) Impl::wait_cycle(*io);
  if (was_started && idle) impl_->settle_thread(device, io);
  return kAudioHardwareNoError;
}

OSStatus SimAudioSystem::AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::lock_guard lk(impl_->mu);
  OSStatus status = kAudioHardwareNoError;
  Device* d = impl_->device(device);
  IoProcEntry* e = Impl::io_proc(d, pid);
  if (auto s = impl_->injected(SimCall::DeviceStart, device, nullptr)) status = *s;
  else if (!d) status = kAudioHardwareBadObjectError;
  else if (!e) status = kAudioHardwareIllegalOperationError;
  // An injected success for a missing device or procedure starts nothing.
  if (status == kAudioHardwareNoError && e && !e->started) {
    e->started = true;
    impl_->reroute();
    if (d->aggregate && impl_->mode == DriveMode::RealTime && !impl_->start_thread(*d)) {
      e->started = false;
      impl_->reroute();
      status = kAudioHardwareUnspecifiedError;
    }
  }
  impl_->record(SimCall::DeviceStart, device, status, std::to_string(pid));
  return status;
}

OSStatus SimAudioSystem::AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID proc_id) {
  const auto pid = reinterpret_cast<std::uintptr_t>(proc_id);
  std::shared_ptr<IoState> io;
  bool idle = false;
  {
    std::lock_guard lk(impl_->mu);
    OSStatus status = kAudioHardwareNoError;
    Device* d = impl_->device(device);
    IoProcEntry* e = Impl::io_proc(d, pid);
    if (auto s = impl_->injected(SimCall::DeviceStop, device, nullptr)) status = *s;
    else if (!d) status = kAudioHardwareBadObjectError;
    else if (!e) status = kAudioHardwareIllegalOperationError;
    impl_->record(SimCall::DeviceStop, device, status, std::to_string(pid));
    if (status != kAudioHardwareNoError) return status;
    if (!e) return status;  // an injected success for nothing to stop
    e->started = false;
    impl_->reroute();
    io = d->io;
    idle = !d->io_running();
  }
  Impl::wait_cycle(*io);
  if (idle) impl_->settle_thread(device, io);
  return kAudioHardwareNoError;
}

bool SimAudioSystem::is_running(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d && d->io_running();
}

// ---- driving ----

bool SimAudioSystem::pump(std::uint32_t frames) {
  if (frames == 0 || frames > impl_->opt.max_frames) return false;
  struct Output {
    AudioObjectID id;
    std::shared_ptr<Playback> play;
    std::vector<float> gains;
  };
  std::vector<Output> outputs;
  std::vector<std::pair<AudioObjectID, std::shared_ptr<IoState>>> aggregates;
  std::shared_ptr<const Routing> routing;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->mode == DriveMode::RealTime) return false;  // the threads render
    routing = impl_->current_routing();
    for (auto id : impl_->device_order) {
      Device& d = impl_->devices.at(id);
      if (!d.aggregate) outputs.push_back({id, d.play, {}});
      else if (d.io_running()) aggregates.emplace_back(id, d.io);
    }
  }
  for (auto& o : outputs) {
    std::lock_guard pl(o.play->mu);
    Impl::begin_mix(*o.play, *routing, o.id, frames);
  }
  for (auto& [id, io] : aggregates) impl_->run_cycle(io, id, frames, false);
  {
    // Volume and mute as they are once the procedures have run.
    std::lock_guard lk(impl_->mu);
    for (auto& o : outputs)
      if (Device* d = impl_->device(o.id)) Impl::output_gains(*d, o.gains);
  }
  for (auto& o : outputs) {
    std::lock_guard pl(o.play->mu);
    Impl::finish_mix(*o.play, o.gains, frames);
  }
  return true;
}

void SimAudioSystem::set_drive_mode(DriveMode mode, std::uint32_t frames) {
  std::vector<std::shared_ptr<IoState>> to_stop;
  {
    std::lock_guard lk(impl_->mu);
    impl_->mode = mode;
    impl_->rt_frames = std::clamp<std::uint32_t>(frames, 1, impl_->opt.max_frames);
    for (auto id : impl_->device_order) {
      Device& d = impl_->devices.at(id);
      if (!d.aggregate) continue;
      if (mode == DriveMode::RealTime && d.io_running()) (void)impl_->start_thread(d);
      if (mode == DriveMode::Manual) to_stop.push_back(d.io);
    }
  }
  for (auto& io : to_stop) Impl::stop_thread(*io);
}

DriveMode SimAudioSystem::drive_mode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mode;
}

std::uint64_t SimAudioSystem::io_cycles(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d ? d->io->cycles.load() : 0;
}

}  // namespace platform::sim
