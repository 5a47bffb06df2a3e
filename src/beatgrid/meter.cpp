#include "beatgrid/meter.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "beat/beat.hpp"
#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/limits.hpp"
#include "core/parallel.hpp"

namespace tavren {
namespace {

constexpr float kHann[] = {0.5f, 0.5f};
// 1/m for m = 2 .. 7, as single-precision constants.
constexpr float kSubMultiple[kMetrogramRows] = {0.5f, 0.33333334f, 0.25f,
                                                0.2f, 0.16666667f, 0.14285715f};

// Where the tempo t[k] / m falls in the tempo axis: the bins to blend and
// the weight of the upper one. It depends only on k and m, so it is found
// once per call rather than once per column.
struct Tap {
  std::size_t lo = 0;
  std::size_t hi = 0;
  float a = 0.0f;
};

std::vector<Tap> interpolation_taps(const std::vector<float>& tempi) {
  const std::size_t half = tempi.size() - 1;
  std::vector<Tap> taps(kMetrogramRows * half);
  for (std::size_t r = 0; r < kMetrogramRows; ++r) {
    for (std::size_t k = 1; k <= half; ++k) {
      const float f = kSubMultiple[r] * tempi[k];
      // Largest j with t[j] <= f; t[0] = 0 <= f, so j exists.
      const auto it = std::upper_bound(tempi.begin(), tempi.end(), f);
      const std::size_t j = static_cast<std::size_t>(it - tempi.begin()) - 1;
      Tap tap{j, j, 0.0f};
      if (j < half && tempi[j + 1] > tempi[j]) {
        tap.hi = j + 1;
        tap.a = std::clamp((f - tempi[j]) / (tempi[j + 1] - tempi[j]), 0.0f, 1.0f);
      }
      taps[r * half + (k - 1)] = tap;
    }
  }
  return taps;
}

}  // namespace

Result<FloatMatrix> metrogram(std::optional<FloatView> y, std::optional<FloatView> onset_envelope,
                              std::uint32_t sr, std::size_t hop_length, std::size_t win_length) {
  // A zero rate or hop would put every tempo at 0 or infinity and fill the
  // rows with NaN; refuse them by name instead.
  if (auto ok =
          first_failure({check_nonzero("sr", sr), check_positive_size("hop_length", hop_length),
                         check_positive_size("win_length", win_length)});
      !ok)
    return fail(std::move(ok.error()));
  auto source = rhythm_envelope(y, onset_envelope, sr, hop_length, "provide y or onset_envelope");
  if (!source) return fail(std::move(source.error()));
  const std::vector<float> env = std::move(*source);
  const std::size_t n = env.size();
  const std::size_t w = win_length;
  if (n < w) return fail(TavrenError::insufficient_data(w, n));

  const std::size_t half = w / 2;
  const float denom = static_cast<float>(static_cast<std::uint64_t>(hop_length) * w);
  std::vector<float> tempi(half + 1);
  for (std::size_t k = 0; k <= half; ++k)
    tempi[k] = static_cast<float>(sr) * static_cast<float>(k) * 60.0f / denom;
  const std::vector<Tap> taps = interpolation_taps(tempi);
  const std::vector<float> window = general_cosine(w, kHann, true);

  const std::size_t n_cols = n - w + 1;
  FloatMatrix out(kMetrogramRows, n_cols);
  FirstError first_error;
  for_frames(
      n_cols,
      [&](std::size_t begin, std::size_t end) {
        std::vector<float> buf(w);
        std::vector<cf32> spectrum(half + 1);
        std::vector<float> mag(half + 1);
        for (std::size_t c = begin; c < end; ++c) {
          for (std::size_t i = 0; i < w; ++i) buf[i] = env[c + i] * window[i];
          if (auto r = rfft(buf, spectrum); !r) {
            first_error.record(c, std::move(r.error()));
            return;
          }
          for (std::size_t k = 0; k <= half; ++k) mag[k] = std::abs(spectrum[k]);
          float values[kMetrogramRows];
          float peak = 0.0f;
          for (std::size_t r = 0; r < kMetrogramRows; ++r) {
            const Tap* row_taps = taps.data() + r * half;
            float sum = 0.0f;
            for (std::size_t k = 1; k <= half; ++k) {
              const Tap& t = row_taps[k - 1];
              sum += mag[k] * ((1.0f - t.a) * mag[t.lo] + t.a * mag[t.hi]);
            }
            values[r] = sum;
            if (sum > peak) peak = sum;  // NaN never compares greater
          }
          for (std::size_t r = 0; r < kMetrogramRows; ++r)
            out(r, c) = peak > 0.0f ? values[r] / peak : values[r];
        }
      },
      256);
  if (auto e = first_error.take()) return fail(std::move(*e));
  return out;
}

TimeSignature detect_time_signature(FloatView2D metrogram) {
  if (metrogram.rows == 0 || metrogram.cols == 0) return {"4/4", 0.0f};
  // Row means over the columns, NaN ignored (NaN when a row has no number).
  std::vector<float> means(metrogram.rows);
  for (std::size_t r = 0; r < metrogram.rows; ++r) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t c = 0; c < metrogram.cols; ++c) {
      const float v = metrogram(r, c);
      if (std::isnan(v)) continue;
      sum += v;
      ++count;
    }
    means[r] = count ? static_cast<float>(sum / static_cast<double>(count))
                     : std::numeric_limits<float>::quiet_NaN();
  }
  // The first row (half the tempo) does not compete: every periodic
  // envelope, whatever its meter, has its beat harmonics at whole multiples
  // of twice their tempo, so that row is the largest nearly always and
  // would make every track "2/4". The bar shows in the rows above it: a
  // triple meter lifts the third-tempo row over the quarter-tempo row, a
  // duple one the reverse, so a duple bar reads "4/4". A one-row metrogram
  // has only the first row to go by.
  const std::size_t first = metrogram.rows > 1 ? 1 : 0;
  std::size_t winner = first;
  for (std::size_t r = first + 1; r < means.size(); ++r)
    if (means[r] > means[winner] || (std::isnan(means[winner]) && !std::isnan(means[r])))
      winner = r;  // strict: the first row wins ties
  float runner_up = 0.0f;
  for (std::size_t r = first; r < means.size(); ++r)
    if (r != winner && means[r] > runner_up) runner_up = means[r];
  const std::size_t numerator = winner < kMetrogramRows ? winner + 2 : 4;
  const float best = means[winner];
  const float confidence = best > 0.0f ? std::clamp((best - runner_up) / best, 0.0f, 1.0f) : 0.0f;
  return {std::to_string(numerator) + "/4", confidence};
}

}  // namespace tavren
