// Pitch-class profiles and dissonance from spectral peaks.
#include "tonal/hpcp.hpp"

#include <algorithm>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

#include "core/parallel.hpp"
#include "tonal/peaks.hpp"

namespace tavren {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kMiddleC = 261.6256f;
constexpr float kLowestFundamental = 20.0f;

// log2(h) as a float: log2(f / h) = log2(f) - log2(h) takes one logarithm
// per peak instead of one per harmonic.
float log2_of_harmonic(std::size_t h) {
  static constexpr float kSmall[] = {0.0f, 1.0f, 1.5849625f, 2.0f};
  if (h <= std::size(kSmall)) return kSmall[h - 1];
  return static_cast<float>(std::log2(static_cast<double>(h)));
}

// Calls fn(t, amplitude, peaks) for every frame t of `power` with the frame's
// amplitudes sqrt(power(k, t)), k < rows, in one contiguous buffer, and a
// peak list the caller may reuse. A column-major spectrogram (what stft
// returns) is read a contiguous column at a time; any other layout is
// gathered 16 columns at a time, so a row-major one is read along its rows
// rather than down a column. From PARALLEL_FRAME_THRESHOLD frames on, chunks
// of frames run on the pool.
template <class F>
void for_each_amplitude_column(FloatView2D power, F&& fn) {
  constexpr std::size_t kBlock = 16;
  const std::size_t rows = power.rows;
  auto run = [&](std::size_t begin, std::size_t end) {
    std::vector<float> block(kBlock * rows);
    std::vector<SpectralPeak> peaks;
    if (power.row_stride == 1 && rows > 0) {
      for (std::size_t t = begin; t < end; ++t) {
        const float* col = &power(0, t);
        for (std::size_t k = 0; k < rows; ++k) block[k] = std::sqrt(col[k]);
        fn(t, block.data(), peaks);
      }
      return;
    }
    for (std::size_t t0 = begin; t0 < end; t0 += kBlock) {
      const std::size_t width = std::min(kBlock, end - t0);
      for (std::size_t k = 0; k < rows; ++k)
        for (std::size_t j = 0; j < width; ++j) block[j * rows + k] = std::sqrt(power(k, t0 + j));
      for (std::size_t j = 0; j < width; ++j) fn(t0 + j, block.data() + j * rows, peaks);
    }
  };
  for_frames(power.cols, run);
}

// The bin frequencies as one contiguous sequence, checked against the
// number of bins so that no frame reads past the end of the axis.
Result<std::vector<float>> frequency_axis(FloatView2D power, FloatView freqs) {
  if (freqs.size < power.rows)
    return fail(TavrenError::shape_mismatch("freqs of length >= " + std::to_string(power.rows),
                                            std::to_string(freqs.size)));
  return freqs.to_vector();
}

}  // namespace

namespace {

// fmod(fmod(s, 12) + 12, 12): the position of s within the octave, in
// [0, 12). The inner fmod is exact; the outer one only has work to do when
// the first result was negative, so it is skipped otherwise.
inline float pitch_class(float semitones) {
  // The exact remainder without a library call, for |s| < 2^20 (any pitch
  // of an audible peak): the quotient truncated in double is never pushed
  // across an integer by rounding, 12 q is exact, and s - 12 q, being the
  // representable remainder, is computed exactly. (Its zero may be +0 where
  // fmod gives -0; adding 12 makes them equal.) Larger or non-finite
  // values take fmod.
  float rem;
  if (std::fabs(semitones) < 1048576.0f) {
    const auto q = static_cast<float>(std::trunc(static_cast<double>(semitones) / 12.0));
    rem = semitones - 12.0f * q;
  } else {
    rem = std::fmod(semitones, 12.0f);
  }
  // r - 12 when r >= 12, else r - 0 (which is r): without a branch, which
  // would go either way about as often.
  const float r = rem + 12.0f;
  return r - 12.0f * static_cast<float>(r >= 12.0f);
}

// std::round for x in [0, 12]: halves away from zero, without a library
// call or a branch (x - floor(x) is exact, and whole + 0 is whole).
inline float round_class(float x) {
  const float whole = static_cast<float>(static_cast<int>(x));
  return whole + static_cast<float>(x - whole >= 0.5f);
}

// cos(pi * d) for d in [0, 0.5): an even Taylor polynomial of degree 12 in
// pi*d, accurate to a few parts in 1e8 on this range, without a library call.
inline float cos_pi_half_range(float d) {
  const float x = kPi * d;
  const float x2 = x * x;
  float p = 2.0876757e-9f;
  p = p * x2 - 2.7557319e-7f;
  p = p * x2 + 2.4801587e-5f;
  p = p * x2 - 1.3888889e-3f;
  p = p * x2 + 4.1666667e-2f;
  p = p * x2 - 0.5f;
  return p * x2 + 1.0f;
}

}  // namespace

void add_pitch_classes(std::span<const SpectralPeak> peaks, std::size_t n_harmonics,
                       std::span<float, kPitchClasses> profile) {
  // The contributions are computed first and added to the profile after, in
  // the same order: octaves of one peak land in the same class, and adding
  // each as it is computed would make every computation wait for the one
  // before. A chunk at a time, so the buffer stays small.
  constexpr std::size_t kChunk = 256;
  std::array<std::uint8_t, kChunk> bins;
  std::array<float, kChunk> values;
  std::size_t count = 0;
  auto flush = [&] {
    for (std::size_t i = 0; i < count; ++i) profile[bins[i]] += values[i];
    count = 0;
  };
  for (const SpectralPeak& pk : peaks) {
    const float f = pk.frequency;
    // Every candidate fundamental f/h is at most f, so a peak below 20 Hz
    // adds nothing; one without a finite frequency has no pitch class.
    if (!(f >= kLowestFundamental) || std::isinf(f)) continue;
    const float base = std::log2(f / kMiddleC);
    const float power = pk.magnitude * pk.magnitude;
    for (std::size_t h = 1; h <= n_harmonics; ++h) {
      const float hf = static_cast<float>(h);
      // f / h falls as h grows: once below 20 Hz, so are the rest.
      if (f / hf < kLowestFundamental) break;
      const float semitones = 12.0f * (base - log2_of_harmonic(h));
      const float pc = pitch_class(semitones);  // [0, 12)
      const float nearest = round_class(pc);
      const float distance = std::fabs(pc - nearest);
      // Half-cosine window one semitone wide: a class within half a
      // semitone below C (pc >= 11.5) counts towards C, and a peak exactly
      // between two classes adds nothing.
      if (distance < 0.5f) {
        bins[count] = static_cast<std::uint8_t>(static_cast<int>(nearest) % 12);
        values[count] = power * (1.0f / hf) * cos_pi_half_range(distance);
        if (++count == kChunk) flush();
      }
    }
  }
  flush();
}

void normalize_by_sum(std::span<float> values) {
  float sum = 0.0f;
  for (float v : values) sum += v;
  if (sum > 0.0f)
    for (float& v : values) v /= sum;
}

void normalize_profile_columns(FloatMatrix& profiles) {
  for (std::size_t t = 0; t < profiles.cols; ++t) {
    float sum = 0.0f;
    for (std::size_t r = 0; r < profiles.rows; ++r) sum += profiles(r, t);
    if (sum > 0.0f)
      for (std::size_t r = 0; r < profiles.rows; ++r) profiles(r, t) /= sum;
  }
}

namespace {

// Roughness of one pair of partials: the difference of two exponentials of
// the frequency distance scaled by the lower frequency's critical band.
// The scale of the roughness curve for a pair whose lower frequency is f.
inline float band_scale(float f) { return 0.24f / (0.0207f * f + 18.96f); }

// The same with the scales of both frequencies already known.
inline float pair_roughness(float fi, float fj, float si, float sj, bool fi_nan, float& x_out) {
  const float delta = std::fabs(fi - fj);
  // The lower frequency sets the width of the roughness curve; a NaN
  // frequency on one side is passed over in favour of the other.
  const float s = (fj < fi || fi_nan) ? sj : si;
  x_out = s * delta;
  return std::exp(-3.5144f * s * delta) - std::exp(-5.7564f * s * delta);
}

inline float pair_roughness(float fi, float fj, bool fi_nan, float& x_out) {
  return pair_roughness(fi, fj, band_scale(fi), band_scale(fj), fi_nan, x_out);
}

#if defined(__SSE2__)
// e^x for x in [-87, 0] on four lanes, within about 2 ulp of std::exp:
// range reduction by ln 2, a degree-6 polynomial, and the power of two
// built from the exponent bits.
inline __m128 exp4_nonpositive(__m128 x) {
  x = _mm_max_ps(x, _mm_set1_ps(-87.0f));
  const __m128i ni = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(1.44269504f)));
  const __m128 n = _mm_cvtepi32_ps(ni);
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(n, _mm_set1_ps(0.693145752f)));
  r = _mm_sub_ps(r, _mm_mul_ps(n, _mm_set1_ps(1.42860677e-6f)));
  __m128 p = _mm_set1_ps(1.3888889e-3f);
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(8.3333333e-3f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(4.1666667e-2f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.6666667e-1f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(0.5f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  p = _mm_add_ps(_mm_mul_ps(p, r), _mm_set1_ps(1.0f));
  const __m128i bits = _mm_slli_epi32(_mm_add_epi32(ni, _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(p, _mm_castsi128_ps(bits));
}
#endif

}  // namespace

float peak_dissonance(std::span<const SpectralPeak> peaks) {
  const std::size_t n = peaks.size();
  if (n < 2) return 0.0f;
  float rough = 0.0f, weight = 0.0f;
#if defined(__SSE2__)
  // Frequencies and magnitudes side by side, four pairs at a time; the
  // pairs beyond the last multiple of four take the scalar path.
  // The scale of each peak's own frequency is computed once: a pair takes
  // that of its lower frequency.
  thread_local std::vector<float> freq, mag, scale;
  freq.resize(n);
  mag.resize(n);
  scale.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    freq[i] = peaks[i].frequency;
    mag[i] = peaks[i].magnitude;
    scale[i] = band_scale(freq[i]);
  }
  __m128 rough4 = _mm_setzero_ps(), weight4 = _mm_setzero_ps();
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const float fi = freq[i], ai = mag[i], si = scale[i];
    const bool fi_nan = std::isnan(fi);
    const __m128 vfi = _mm_set1_ps(fi), vai = _mm_set1_ps(ai), vsi = _mm_set1_ps(si);
    const __m128 take_all = fi_nan ? _mm_castsi128_ps(_mm_set1_epi32(-1)) : _mm_setzero_ps();
    std::size_t j = i + 1;
    for (; j + 4 <= n; j += 4) {
      const __m128 fj = _mm_loadu_ps(freq.data() + j);
      const __m128 w = _mm_mul_ps(vai, _mm_loadu_ps(mag.data() + j));
      const __m128 delta = _mm_and_ps(_mm_sub_ps(vfi, fj), abs_mask);
      const __m128 pick = _mm_or_ps(_mm_cmplt_ps(fj, vfi), take_all);
      const __m128 s =
          _mm_or_ps(_mm_and_ps(pick, _mm_loadu_ps(scale.data() + j)), _mm_andnot_ps(pick, vsi));
      const __m128 x = _mm_mul_ps(s, delta);
      const __m128 r = _mm_sub_ps(exp4_nonpositive(_mm_mul_ps(_mm_set1_ps(-3.5144f), x)),
                                  exp4_nonpositive(_mm_mul_ps(_mm_set1_ps(-5.7564f), x)));
      // Pairs beyond s*delta = 8 add nothing a float sum could hold;
      // negative and NaN roughness count as 0.
      const __m128 keep =
          _mm_and_ps(_mm_cmple_ps(x, _mm_set1_ps(8.0f)), _mm_cmpgt_ps(r, _mm_setzero_ps()));
      rough4 = _mm_add_ps(rough4, _mm_and_ps(keep, _mm_mul_ps(w, r)));
      weight4 = _mm_add_ps(weight4, w);
    }
    for (; j < n; ++j) {
      float x;
      const float r = pair_roughness(fi, freq[j], si, scale[j], fi_nan, x);
      weight += ai * mag[j];
      if (x <= 8.0f && r > 0.0f) rough += ai * mag[j] * r;
    }
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, rough4);
  rough += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
  _mm_store_ps(lanes, weight4);
  weight += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#else
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const float fi = peaks[i].frequency, ai = peaks[i].magnitude;
    const bool fi_nan = std::isnan(fi);
    for (std::size_t j = i + 1; j < n; ++j) {
      float x;
      const float w = ai * peaks[j].magnitude;
      const float r = pair_roughness(fi, peaks[j].frequency, fi_nan, x);
      weight += w;
      // Pairs beyond s*delta = 8 add nothing a float sum could hold;
      // negative and NaN roughness count as 0.
      if (x <= 8.0f && r > 0.0f) rough += w * r;
    }
  }
#endif
  return weight > 0.0f ? std::clamp(rough / weight, 0.0f, 1.0f) : 0.0f;
}

Result<float> dissonance_from_peaks(std::span<const float> freqs, std::span<const float> mags) {
  if (mags.size() < freqs.size())
    return fail(TavrenError::shape_mismatch(
        "peaks_mag of length >= " + std::to_string(freqs.size()), std::to_string(mags.size())));
  std::vector<SpectralPeak> peaks(freqs.size());
  for (std::size_t i = 0; i < freqs.size(); ++i) peaks[i] = {freqs[i], mags[i]};
  return peak_dissonance(peaks);
}

Result<FloatMatrix> hpcp(FloatView2D power_spec, FloatView freqs, const HpcpOptions& options) {
  auto axis = frequency_axis(power_spec, freqs);
  if (!axis) return fail(std::move(axis.error()));
  const PeakOptions peak_options{options.max_peaks, options.peak_threshold, options.min_freq,
                                 options.max_freq};
  FloatMatrix out(kPitchClasses, power_spec.cols);
  for_each_amplitude_column(
      power_spec, [&](std::size_t t, const float* amplitude, std::vector<SpectralPeak>& peaks) {
        find_spectral_peaks(amplitude, axis->data(), power_spec.rows, peak_options, peaks);
        std::array<float, kPitchClasses> profile{};
        add_pitch_classes(peaks, options.n_harmonics, profile);
        normalize_by_sum(profile);
        for (std::size_t c = 0; c < kPitchClasses; ++c) out(c, t) = profile[c];
      });
  return out;
}

Result<float> dissonance(FloatView2D power_spec, FloatView freqs, float peak_threshold,
                         std::size_t max_peaks) {
  auto axis = frequency_axis(power_spec, freqs);
  if (!axis) return fail(std::move(axis.error()));
  if (power_spec.cols == 0) return 0.0f;
  const PeakOptions peak_options{max_peaks, peak_threshold, 40.0f, 5000.0f};
  std::vector<float> per_frame(power_spec.cols, 0.0f);
  for_each_amplitude_column(
      power_spec, [&](std::size_t t, const float* amplitude, std::vector<SpectralPeak>& peaks) {
        find_spectral_peaks(amplitude, axis->data(), power_spec.rows, peak_options, peaks);
        per_frame[t] = peak_dissonance(peaks);
      });
  // Summed in frame order, so the mean does not depend on the schedule.
  float sum = 0.0f;
  for (float d : per_frame) sum += d;
  return sum / static_cast<float>(power_spec.cols);
}

}  // namespace tavren
