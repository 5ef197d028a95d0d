// Measuring what an output device played in its last cycle.
#include "sim_audio/impl.hpp"

namespace platform::sim {

namespace {

// Samples of one channel together with the rate they were played at. The rate stays at 48000 when
// there is no playback.
struct Taken {
  std::vector<float> samples;
  double rate = 48000.0;
};

// One channel of what a device played, read under the playback's own lock.
Taken channel_samples(const std::shared_ptr<Playback>& play, std::uint32_t channel) {
  // Without a playback the result has no samples and the default rate. A channel past the device's
  // channel count keeps the device's rate but has no samples.
  if (!play) return {};
  Taken t;
  std::lock_guard pl(play->mu);
  t.rate = play->rate;
  const std::uint32_t ch = play->channels;
  if (channel >= ch) return t;
  t.samples.reserve(play->played_frames);
  // played is interleaved: channel c of frame j is at j * channels + c. For example, with 2
  // channels, channel 1 of frame 3 is at index 7.
  for (std::uint32_t j = 0; j < play->played_frames; ++j) t.samples.push_back(play->played[std::size_t(j) * ch + channel]);
  return t;
}

}  // namespace

// Values at or below 1e-10, including zero and negatives, map to a floor of -200 dB instead of
// taking the log of zero.
double to_db(double linear) { return linear <= 1e-10 ? -200.0 : 20.0 * std::log10(linear); }

std::shared_ptr<Playback> SimAudioSystem::Impl::playback(AudioObjectID id) {
  std::lock_guard lk(mu);
  Device* d = device(id);
  return d ? d->play : nullptr;
}

std::vector<float> SimAudioSystem::played(AudioObjectID device) const {
  const auto play = impl_->playback(device);
  if (!play) return {};
  std::lock_guard pl(play->mu);
  return std::vector<float>(play->played.begin(),
                            play->played.begin() + std::ptrdiff_t(play->played_frames) * play->channels);
}

std::uint32_t SimAudioSystem::played_channels(AudioObjectID device) const {
  std::lock_guard lk(impl_->mu);
  Device* d = impl_->device(device);
  return d ? d->spec.output.channels() : 0;
}

double SimAudioSystem::level_at(AudioObjectID device, double frequency, std::uint32_t channel) const {
  const Taken t = channel_samples(impl_->playback(device), channel);
  const auto& x = t.samples;
  const std::size_t n = x.size();
  // Fewer than two samples give 0, because the window divides by n - 1.
  if (n < 2) return 0.0;
  // One DFT bin at an arbitrary frequency, Hann-windowed against leakage
  // from the other sources.
  const double w = kTwoPi * frequency / t.rate;
  double re = 0, im = 0, wsum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double win = 0.5 - 0.5 * std::cos(kTwoPi * double(i) / double(n - 1));
    re += win * x[i] * std::cos(w * double(i));
    im -= win * x[i] * std::sin(w * double(i));
    wsum += win;
  }
  // At 0 Hz the result is the window-weighted mean level. Any other frequency is doubled, since a
  // real sine splits its amplitude between the positive and negative bins. A sine of level 0.5 at
  // exactly that frequency gives about 0.5.
  if (frequency == 0.0) return std::abs(re) / wsum;
  return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

double SimAudioSystem::level_db_at(AudioObjectID device, double frequency, std::uint32_t channel) const {
  return to_db(level_at(device, frequency, channel));
}

double SimAudioSystem::rms_db(AudioObjectID device, std::uint32_t channel) const {
  const Taken t = channel_samples(impl_->playback(device), channel);
  if (t.samples.empty()) return -200.0;
  double sum = 0;
  for (float v : t.samples) sum += double(v) * v;
  // The RMS of the last cycle's frames on one channel, so a constant of 0.5 gives about -6 dB.
  return to_db(std::sqrt(sum / double(t.samples.size())));
}

}  // namespace platform::sim
