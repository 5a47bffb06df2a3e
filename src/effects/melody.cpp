// Melody separation: a harmonic soft mask from the pyin track applied to the
// STFT, each part inverted back to the signal's length.
#include "effects/melody.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/parallel.hpp"
#include "core/pitch/pitch_range.hpp"
#include "core/pitch/pyin.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren {
namespace {

// |z| beyond which exp(-0.5 z^2) is 0 in single precision: exp(-112.5) is
// far below the smallest subnormal float (about exp(-103.3)), so skipping
// those bins leaves the mask exactly as the full product gives it.
constexpr float kMaskReach = 15.0f;

// The last harmonic h <= n_harmonics with h * f0 <= nyquist (products in
// single precision, as the mask computes them), or 0 when even the
// fundamental lies above it. f0 is finite and > 0.
std::size_t last_harmonic(float f0, std::size_t n_harmonics, float nyquist) {
  const double q = static_cast<double>(nyquist) / static_cast<double>(f0);
  std::size_t h = q >= static_cast<double>(n_harmonics) ? n_harmonics : static_cast<std::size_t>(q);
  // The quotient is within a step of the single-precision answer; the walks
  // are bounded so that a vanishing f0 (where consecutive products round to
  // the same float) cannot keep them going.
  for (int step = 0; step < 4 && h > 0 && static_cast<float>(h) * f0 > nyquist; ++step) --h;
  for (int step = 0; step < 4 && h < n_harmonics && static_cast<float>(h + 1) * f0 <= nyquist;
       ++step)
    ++h;
  return h;
}

Result<void> check_n_fft(std::size_t n_fft) {
  if (n_fft == 0) return fail(TavrenError::invalid_parameter("n_fft", "must be > 0"));
  if (n_fft % 2 != 0)
    return fail(
        TavrenError::invalid_parameter("n_fft", "must be even, got " + std::to_string(n_fft)));
  if (n_fft > kMaxPitchFrameLength)
    return fail(TavrenError::invalid_parameter("n_fft", "too large: " + std::to_string(n_fft) +
                                                            ", the limit is " +
                                                            std::to_string(kMaxPitchFrameLength)));
  return {};
}

// Brings y to exactly n samples: the inverse ends short of n when the
// last hop reaches past the last frame's centre, and the rest is silence.
void fit_length(Buffer<float>& y, std::size_t n) {
  if (y.size() > n) y.resize(n);
  if (y.size() < n) y.resize(n, 0.0f);
}

}  // namespace

void harmonic_mask_column(float f0, std::size_t n_harmonics, std::uint32_t sr, std::size_t n_fft,
                          std::span<float> column) {
  std::fill(column.begin(), column.end(), 0.0f);
  if (!(f0 > 0.0f) || !std::isfinite(f0) || n_harmonics == 0 || n_fft == 0 || column.empty())
    return;
  const float srf = static_cast<float>(sr);
  const float length = static_cast<float>(n_fft);
  const float nyquist = srf / 2.0f;
  const float sigma = 2.0f * srf / length;
  const std::size_t h_max = last_harmonic(f0, n_harmonics, nyquist);
  if (h_max == 0) return;
  const std::size_t n_bins = column.size();
  auto bin_frequency = [&](std::size_t k) { return srf * static_cast<float>(k) / length; };
  auto weight = [&](float fk, float harmonic) {
    const float z = (fk - harmonic) / sigma;
    return std::fabs(z) < kMaskReach ? std::exp(-0.5f * z * z) : 0.0f;
  };

  // sigma is two bins, so a harmonic reaches 2 * kMaskReach bins either
  // side of its own; one more covers the rounding of the bin position.
  const auto reach = static_cast<std::size_t>(2.0f * kMaskReach) + 1;
  if (h_max <= 4 * n_bins / (2 * reach + 1)) {
    // Few harmonics: each one over the bins it reaches.
    for (std::size_t h = 1; h <= h_max; ++h) {
      const float harmonic = static_cast<float>(h) * f0;
      const auto centre = static_cast<std::size_t>(static_cast<double>(harmonic) *
                                                   static_cast<double>(n_fft) / srf);
      const std::size_t k0 = centre > reach ? centre - reach : 0;
      const std::size_t k1 = std::min(n_bins - 1, centre + reach);
      for (std::size_t k = k0; k <= k1; ++k)
        column[k] = std::max(column[k], weight(bin_frequency(k), harmonic));
    }
  } else {
    // Harmonics denser than the bins can tell apart (a low f0 with a large
    // n_harmonics): exp(-0.5 z^2) falls with |f_k - H|, so the largest value
    // at a bin is that of the nearest harmonic, floor(f_k / f0) or the next,
    // with one more on either side for the rounding of the products. The
    // cost stays O(bins) however many harmonics lie below sr/2.
    for (std::size_t k = 0; k < n_bins; ++k) {
      const float fk = bin_frequency(k);
      const double q = static_cast<double>(fk) / static_cast<double>(f0);
      const std::size_t h0 = q >= static_cast<double>(h_max) ? h_max : static_cast<std::size_t>(q);
      float best = 0.0f;
      for (std::size_t h = h0 > 1 ? h0 - 1 : 1; h <= std::min(h_max, h0 + 2); ++h)
        best = std::max(best, weight(fk, static_cast<float>(h) * f0));
      column[k] = best;
    }
  }
  for (float& v : column) v = std::clamp(v, 0.0f, 1.0f);
}

Result<MelodySeparation> melody_separate(FloatView y, std::uint32_t sr, float fmin, float fmax,
                                         std::size_t n_harmonics, std::size_t n_fft,
                                         std::size_t hop_length) {
  if (auto ok = first_failure({check_pitch_range(fmin, fmax, sr), check_n_fft(n_fft),
                               check_positive_size("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  auto track = pyin(y, fmin, fmax, sr, n_fft, hop_length);
  if (!track) return fail(std::move(track.error()));
  const WindowSpec hann = WindowSpec::named("hann");
  auto spectrum = stft_frames(y, n_fft, hop_length, n_fft, hann, true, PadMode::Constant);
  if (!spectrum) return fail(std::move(spectrum.error()));

  // The spectrum is stored frame by frame; the melody goes into a second
  // buffer and the accompaniment replaces the spectrum in place.
  const std::size_t n_bins = spectrum->n_bins, n_frames = spectrum->n_frames;
  Buffer<cf32>& accompaniment = spectrum->data;
  Buffer<cf32> melody(accompaniment.size());  // every value is written below
  const std::size_t tracked = std::min(n_frames, track->f0.size());
  for_frames(n_frames, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> mask(n_bins);
    for (std::size_t t = t0; t < t1; ++t) {
      cf32* s = accompaniment.data() + t * n_bins;
      cf32* m = melody.data() + t * n_bins;
      const bool voiced = t < tracked && track->voiced_flag[t] != 0 && track->f0[t] > 0.0f;
      if (!voiced) {
        // A zero mask: nothing for the melody, the whole frame stays.
        std::fill(m, m + n_bins, cf32(0.0f, 0.0f));
        continue;
      }
      harmonic_mask_column(track->f0[t], n_harmonics, sr, n_fft, mask);
      for (std::size_t k = 0; k < n_bins; ++k) {
        const cf32 v = s[k];
        m[k] = v * mask[k];
        s[k] = v * (1.0f - mask[k]);
      }
    }
  });

  // Frame-major storage seen as bins x frames.
  auto view = [&](const Buffer<cf32>& data) {
    return ComplexView2D{data.data(), n_bins, n_frames, 1, static_cast<std::ptrdiff_t>(n_bins)};
  };
  const std::size_t n = y.size;
  auto melody_y = istft(view(melody), hop_length, std::nullopt, hann, true, n);
  if (!melody_y) return fail(std::move(melody_y.error()));
  Buffer<cf32>().swap(melody);  // not needed any more: lowers the peak
  auto accompaniment_y = istft(view(accompaniment), hop_length, std::nullopt, hann, true, n);
  if (!accompaniment_y) return fail(std::move(accompaniment_y.error()));
  MelodySeparation out{std::move(*melody_y), std::move(*accompaniment_y)};
  fit_length(out.melody, n);
  fit_length(out.accompaniment, n);
  return out;
}

}  // namespace tavren
