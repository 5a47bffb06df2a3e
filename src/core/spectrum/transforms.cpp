#include "core/spectrum/transforms.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "core/convert/weighting.hpp"
#include "core/fft/fft.hpp"
#include "core/limits.hpp"
#include "core/parallel.hpp"

namespace tavren {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * kPi;

// Below this many output elements a transform runs on the calling thread:
// handing rows to the pool costs more than it saves.
constexpr std::size_t kParallelElements = std::size_t{1} << 16;

// Calls fn(begin, end) over row ranges of [0, rows), on the pool when the
// work (`elements` touched) is large. Rows are independent, so the result
// does not depend on how they are split.
template <class F>
void for_rows(std::size_t rows, std::size_t elements, F&& fn) {
  if (rows > 1 && elements >= kParallelElements) {
    parallel_chunks(rows, fn);
  } else {
    fn(std::size_t{0}, rows);
  }
}

// A matrix of f(v(r, c)) for every element of a view.
template <class In, class Out, class F>
Matrix<Out> map_view(View2D<In> v, F f) {
  auto out = Matrix<Out>::uninitialized(v.rows, v.cols);
  for_rows(v.rows, out.data.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const In* src = v.data + static_cast<std::ptrdiff_t>(r) * v.row_stride;
      Out* dst = out.row(r);
      for (std::size_t c = 0; c < v.cols; ++c) {
        dst[c] = f(src[static_cast<std::ptrdiff_t>(c) * v.col_stride]);
      }
    }
  });
  return out;
}

// x -> 20*log10(max(x, amin)) - ref_db, with the reference taken as a power.
struct AmplitudeDb {
  float amin;
  float ref_db;
  float operator()(float x) const { return 20.0f * std::log10(std::max(x, amin)) - ref_db; }
};

AmplitudeDb amplitude_db(float ref, float amin) {
  return {amin, 10.0f * std::log10(std::max(ref, amin * amin))};
}

template <class F>
FloatMatrix to_db(FloatView2D S, bool clip, float top_db, F f) {
  FloatMatrix out = map_view<float, float>(S, f);
  if (clip) clip_below_peak(out.data, top_db);
  return out;
}

template <class F>
void to_db_in_place(FloatMatrix& S, bool clip, float top_db, F f) {
  for_rows(S.rows, S.data.size(), [&](std::size_t begin, std::size_t end) {
    for (float* v = S.row(begin); v != S.row(end); ++v) *v = f(*v);
  });
  if (clip) clip_below_peak(S.data, top_db);
}

// x - 2*pi*round(x / (2*pi)): the phase deviation folded into [-pi, pi].
float wrap_phase(float x) { return x - kTwoPi * std::round(x / kTwoPi); }

// clamp(x, 0, 1) that lets NaN through, so an undefined position shows as
// NaN rather than silently picking one neighbour.
float clamp_unit(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

// The first n entries of a frequency axis, copied once so that every lookup
// reads contiguous memory, with the searches the harmonic transforms need.
class FrequencyAxis {
 public:
  FrequencyAxis(FloatView freqs, std::size_t n) : f_(n) {
    for (std::size_t i = 0; i < n; ++i) {
      f_[i] = freqs[i];
      if (std::isnan(f_[i])) sorted_ = false;
      if (!std::isfinite(f_[i])) finite_ = false;
      if (i > 0 && !(f_[i - 1] <= f_[i])) sorted_ = false;
    }
  }

  float operator[](std::size_t i) const { return f_[i]; }

  // The last index whose frequency is <= g, or 0 when there is none. A NaN
  // target compares false with everything, so it gets 0 on both paths.
  std::size_t floor_index(float g) const {
    if (std::isnan(g)) return 0;
    if (sorted_) {
      const auto it = std::upper_bound(f_.begin(), f_.end(), g);
      return it == f_.begin() ? 0 : static_cast<std::size_t>(it - f_.begin()) - 1;
    }
    for (std::size_t j = f_.size(); j-- > 0;) {
      if (f_[j] <= g) return j;
    }
    return 0;
  }

  // The first index with the smallest |f[j] - g|, or -1 when every distance
  // is NaN (a NaN target, or an axis of NaN).
  std::ptrdiff_t nearest(float g) const {
    if (sorted_ && finite_ && std::isfinite(g) && !f_.empty()) return nearest_sorted(g);
    std::ptrdiff_t best = -1;
    float best_d = 0.0f;
    for (std::size_t j = 0; j < f_.size(); ++j) {
      const float d = std::fabs(f_[j] - g);
      if (std::isnan(d)) continue;
      if (best < 0 || d < best_d) {
        best = static_cast<std::ptrdiff_t>(j);
        best_d = d;
      }
    }
    return best;
  }

 private:
  // On a sorted axis the rounded distances fall (non-strictly) up to the
  // first frequency >= g and rise from there, because rounding is monotone.
  // The minimum is at one of the two neighbours of g; when it is the lower
  // one, earlier bins may round to the same distance, and the first of them
  // is found by bisection over the falling part.
  std::ptrdiff_t nearest_sorted(float g) const {
    const auto begin = f_.begin();
    const auto hi = std::lower_bound(begin, f_.end(), g);
    if (hi == begin) return 0;
    const float d_lo = g - *(hi - 1);
    if (hi != f_.end() && *hi - g < d_lo) return hi - begin;
    const auto first = std::partition_point(begin, hi, [&](float f) { return g - f > d_lo; });
    return first - begin;
  }

  std::vector<float> f_;
  bool sorted_ = true;  // non-decreasing and free of NaN
  bool finite_ = true;
};

TavrenError axis_too_short(const char* name, std::size_t needed, std::size_t got) {
  return TavrenError::shape_mismatch(std::string(name) + " of length >= " + std::to_string(needed),
                                     std::to_string(got));
}

}  // namespace

// ---- Decibel scaling ----

PowerDb power_db(float ref, float amin) { return {amin, 10.0f * std::log10(std::max(ref, amin))}; }

void clip_below_peak(std::span<float> values, float top_db) {
  float* v = values.data();
  const std::size_t n = values.size();
  std::size_t i = 0;
  float peak = -std::numeric_limits<float>::infinity();
#if defined(__SSE2__)
  // maxps(x, p) is x > p ? x : p, the scalar rule (a NaN x keeps p).
  __m128 p0 = _mm_set1_ps(peak), p1 = p0;
  for (; i + 8 <= n; i += 8) {
    p0 = _mm_max_ps(_mm_loadu_ps(v + i), p0);
    p1 = _mm_max_ps(_mm_loadu_ps(v + i + 4), p1);
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(p0, p1));
  for (float x : lanes)
    if (x > peak) peak = x;
#endif
  for (; i < n; ++i)
    if (v[i] > peak) peak = v[i];
  const float floor = peak - top_db;
  i = 0;
#if defined(__SSE2__)
  const __m128 f = _mm_set1_ps(floor);
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(v + i);
    const __m128 low = _mm_cmplt_ps(x, f);  // false for NaN, which stays
    _mm_storeu_ps(v + i, _mm_or_ps(_mm_and_ps(low, f), _mm_andnot_ps(low, x)));
  }
#endif
  for (; i < n; ++i)
    if (v[i] < floor) v[i] = floor;
}

Result<FloatMatrix> power_to_db(FloatView2D S, bool clip, float ref, float amin, float top_db) {
  return to_db(S, clip, top_db, power_db(ref, amin));
}

void power_to_db_in_place(FloatMatrix& S, bool clip, float ref, float amin, float top_db) {
  to_db_in_place(S, clip, top_db, power_db(ref, amin));
}

Result<FloatMatrix> amplitude_to_db(FloatView2D S, bool clip, float ref, float amin, float top_db) {
  return to_db(S, clip, top_db, amplitude_db(ref, amin));
}

void amplitude_to_db_in_place(FloatMatrix& S, bool clip, float ref, float amin, float top_db) {
  to_db_in_place(S, clip, top_db, amplitude_db(ref, amin));
}

FloatMatrix db_to_power(FloatView2D S_db, float ref) {
  return map_view<float, float>(S_db, [ref](float x) { return ref * std::pow(10.0f, x / 10.0f); });
}

FloatMatrix db_to_amplitude(FloatView2D S_db, float ref) {
  return map_view<float, float>(S_db, [ref](float x) { return ref * std::pow(10.0f, x / 20.0f); });
}

// ---- Magnitude and phase ----

std::pair<FloatMatrix, ComplexMatrix> magphase(ComplexView2D d, float power) {
  auto mag = FloatMatrix::uninitialized(d.rows, d.cols);
  auto phase = ComplexMatrix::uninitialized(d.rows, d.cols);
  // powf(m, 1) is m exactly, so the common case skips the call.
  const bool unit_power = power == 1.0f;
  for_rows(d.rows, mag.data.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* m_out = mag.row(r);
      cf32* p_out = phase.row(r);
      for (std::size_t c = 0; c < d.cols; ++c) {
        const cf32 z = d(r, c);
        const float m = std::abs(z);
        m_out[c] = unit_power ? m : std::pow(m, power);
        p_out[c] = m > 0.0f ? cf32(z.real() / m, z.imag() / m) : cf32(1.0f, 0.0f);
      }
    }
  });
  return {std::move(mag), std::move(phase)};
}

Result<ComplexMatrix> phase_vocoder(ComplexView2D d, float rate,
                                    std::optional<std::size_t> hop_length) {
  const std::size_t n = d.rows;
  const std::size_t n_frames = d.cols;
  if (n < 2) {
    return fail(TavrenError::shape_mismatch("a spectrum with at least 2 frequency bins",
                                            std::to_string(n) + " bins"));
  }
  if (auto ok = first_failure(
          {check_positive("rate", rate),
           hop_length ? check_positive_size("hop_length", *hop_length) : Result<void>{}});
      !ok)
    return fail(std::move(ok.error()));
  if (n_frames == 0) return ComplexMatrix(n, 0);

  // The number of output columns is ceil((T - 1)/rate) + 1; a tiny rate
  // could ask for any amount of memory, so the size is checked as a float
  // before it becomes a count.
  const float stretched = std::ceil(static_cast<float>(n_frames - 1) / rate);
  const double max_cols = static_cast<double>(kMaxElements / n);
  if (!(static_cast<double>(stretched) + 1.0 <= max_cols)) {
    return fail(TavrenError::invalid_parameter(
        "rate", "stretches " + std::to_string(n_frames) + " frames of " + std::to_string(n) +
                    " bins past the limit of " + std::to_string(kMaxElements) + " values"));
  }
  const std::size_t out_cols = static_cast<std::size_t>(stretched) + 1;
  const std::size_t n_fft = 2 * (n - 1);
  const std::size_t hop = hop_length.value_or(n_fft / 4);

  // The time steps are the same for every bin: output column t reads the
  // input at s = rate*t between frames L = floor(s) and L + 1. A column whose
  // right neighbour is past the end takes frame L alone and is the last one
  // written; columns after it (or after L runs past the end) stay zero.
  struct Step {
    std::size_t left;
    float alpha;
    bool interpolate;
  };
  std::vector<Step> steps;
  steps.reserve(out_cols);
  for (std::size_t t = 0; t < out_cols; ++t) {
    const float s = rate * static_cast<float>(t);
    const float left = std::floor(s);
    if (!(static_cast<double>(left) < static_cast<double>(n_frames))) break;
    const auto l = static_cast<std::size_t>(left);
    if (l + 1 < n_frames) {
      steps.push_back({l, s - left, true});
    } else {
      steps.push_back({l, 0.0f, false});
      break;
    }
  }

  ComplexMatrix out(n, out_cols);
  // Bins are independent: each keeps its own phase accumulator, so rows are
  // processed whole, with the magnitude and angle of every input frame of
  // the row computed once into per-chunk scratch.
  for_rows(n, n * out_cols, [&](std::size_t begin, std::size_t end) {
    std::vector<float> mag(n_frames);
    std::vector<float> angle(n_frames);
    for (std::size_t k = begin; k < end; ++k) {
      for (std::size_t t = 0; t < n_frames; ++t) {
        const cf32 z = d(k, t);
        mag[t] = std::abs(z);
        angle[t] = std::arg(z);
      }
      const float advance =
          kTwoPi * static_cast<float>(hop) * static_cast<float>(k) / static_cast<float>(n_fft);
      float phase = angle[0];
      cf32* dst = out.row(k);
      for (std::size_t t = 0; t < steps.size(); ++t) {
        const Step& st = steps[t];
        if (!st.interpolate) {
          dst[t] = cf32(mag[st.left] * std::cos(phase), mag[st.left] * std::sin(phase));
          break;
        }
        const std::size_t l = st.left;
        const float m = (1.0f - st.alpha) * mag[l] + st.alpha * mag[l + 1];
        dst[t] = cf32(m * std::cos(phase), m * std::sin(phase));
        if (t + 1 < out_cols) {
          phase += advance + wrap_phase(angle[l + 1] - angle[l] - advance);
        }
      }
    }
  });
  return out;
}

// ---- Normalisation and weighting ----

Result<FloatMatrix> pcen(FloatView2D S, float sr, std::size_t hop_length, float gain, float bias,
                         float power, float time_constant, float eps) {
  if (auto ok = first_failure(
          {check_positive("sr", sr), check_positive_size("hop_length", hop_length),
           check_non_negative("gain", gain), check_non_negative("bias", bias),
           check_non_negative("power", power), check_positive("time_constant", time_constant),
           check_positive("eps", eps)});
      !ok)
    return fail(std::move(ok.error()));
  const float a = std::exp(-static_cast<float>(hop_length) / (time_constant * sr));
  const float b = 1.0f - a;
  const float offset = std::pow(bias, power);
  auto out = FloatMatrix::uninitialized(S.rows, S.cols);
  // The smoother runs along each row, so rows are the unit of work.
  for_rows(S.rows, S.rows * S.cols, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      float* dst = out.row(r);
      float m = 0.0f;
      for (std::size_t c = 0; c < S.cols; ++c) {
        const float x = S(r, c);
        m = c == 0 ? x : a * m + b * x;
        dst[c] = std::pow(x / std::pow(eps + m, gain) + bias, power) - offset;
      }
    }
  });
  return out;
}

Result<FloatMatrix> perceptual_weighting(FloatView2D S, FloatView frequencies,
                                         std::string_view kind) {
  if (frequencies.size < S.rows) {
    return fail(axis_too_short("frequencies", S.rows, frequencies.size));
  }
  // Only the entries that label rows are weighted.
  const FloatView used(frequencies.data, S.rows, frequencies.stride);
  auto weights = frequency_weighting(used, kind);
  if (!weights) return fail(std::move(weights.error()));
  auto out = FloatMatrix::uninitialized(S.rows, S.cols);
  for (std::size_t r = 0; r < S.rows; ++r) {
    const float w = (*weights)[r];
    float* dst = out.row(r);
    for (std::size_t c = 0; c < S.cols; ++c) dst[c] = S(r, c) + w;
  }
  return out;
}

// ---- Harmonics ----

Result<FloatMatrix> salience(FloatView2D S, FloatView freqs,
                             std::span<const std::uint64_t> harmonics,
                             std::span<const float> weights, float /*fill_value*/) {
  const std::size_t n = S.rows;
  if (freqs.size < n) return fail(axis_too_short("freqs", n, freqs.size));
  const FrequencyAxis axis(freqs, n);
  FloatMatrix out(n, S.cols);
  // The amount of work only decides whether to use the pool, so it may saturate.
  std::size_t work;
  if (__builtin_mul_overflow(n * S.cols, harmonics.size(), &work)) work = SIZE_MAX;
  for_rows(n, work, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) {
      const float fk = axis[k];
      if (!(fk > 0.0f)) continue;
      float* dst = out.row(k);
      for (std::size_t l = 0; l < harmonics.size(); ++l) {
        const std::ptrdiff_t m = axis.nearest(fk * static_cast<float>(harmonics[l]));
        if (m < 0) continue;
        const float w = l < weights.size() ? weights[l] : 1.0f;
        const auto src = S.row(static_cast<std::size_t>(m));
        for (std::size_t t = 0; t < S.cols; ++t) dst[t] += w * src[t];
      }
    }
  });
  return out;
}

Result<FloatMatrix> interp_harmonics(FloatView2D S, FloatView freqs,
                                     std::span<const float> harmonics, float fill_value) {
  const std::size_t n = S.rows;
  if (freqs.size < n) return fail(axis_too_short("freqs", n, freqs.size));
  // One block of n rows per harmonic; a product past the u64 range is
  // reported as the largest count, which the limit refuses all the same.
  std::uint64_t rows;
  if (__builtin_mul_overflow(std::uint64_t{harmonics.size()}, std::uint64_t{n}, &rows))
    rows = std::numeric_limits<std::uint64_t>::max();
  if (auto ok = check_elements("harmonics", rows, S.cols); !ok) return fail(std::move(ok.error()));
  const FrequencyAxis axis(freqs, n);
  auto out = FloatMatrix::uninitialized(rows, S.cols);
  std::fill(out.data.begin(), out.data.end(), fill_value);
  for_rows(rows, out.data.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      const float g = harmonics[o / n] * axis[o % n];
      const std::size_t q = axis.floor_index(g);
      const std::size_t r = std::min(q + 1, n - 1);
      if (!(axis[r] > axis[q])) continue;
      const float alpha = clamp_unit((g - axis[q]) / (axis[r] - axis[q]));
      const auto lo = S.row(q);
      const auto hi = S.row(r);
      float* dst = out.row(o);
      for (std::size_t t = 0; t < S.cols; ++t) dst[t] = alpha * hi[t] + (1.0f - alpha) * lo[t];
    }
  });
  return out;
}

Result<FloatMatrix> f0_harmonics(FloatView2D S, FloatView freqs, FloatView f0,
                                 std::span<const float> harmonics, float fill_value) {
  const std::size_t n = S.rows;
  if (freqs.size < n) return fail(axis_too_short("freqs", n, freqs.size));
  if (f0.size < S.cols) return fail(axis_too_short("f0", S.cols, f0.size));
  if (auto ok = check_elements("harmonics", harmonics.size(), S.cols); !ok)
    return fail(std::move(ok.error()));
  auto out = FloatMatrix::uninitialized(harmonics.size(), S.cols);
  std::fill(out.data.begin(), out.data.end(), fill_value);
  if (n == 0) return out;
  const FrequencyAxis axis(freqs, n);
  for (std::size_t t = 0; t < S.cols; ++t) {
    const float f = f0[t];
    if (!(f > 0.0f)) continue;
    for (std::size_t h = 0; h < harmonics.size(); ++h) {
      const float g = harmonics[h] * f;
      const std::size_t q = axis.floor_index(g);
      const std::size_t r = std::min(q + 1, n - 1);
      if (axis[r] > axis[q]) {
        const float alpha = clamp_unit((g - axis[q]) / (axis[r] - axis[q]));
        out(h, t) = (1.0f - alpha) * S(q, t) + alpha * S(r, t);
      } else {
        out(h, t) = S(q, t);
      }
    }
  }
  return out;
}

}  // namespace tavren
