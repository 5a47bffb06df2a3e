#include "core/pitch/yin.hpp"

#include <limits>

#include "core/parallel.hpp"
#include "core/pitch/difference.hpp"
#include "core/pitch/frames.hpp"
#include "core/pitch/pitch_range.hpp"

namespace tavren {
namespace {

// The pitch of one frame's difference curve d (tau_max + 1 values), scanning
// lags tau_min .. tau_max - 1.
float frame_pitch(std::span<const float> d, std::size_t tau_min, std::size_t tau_max, float sr,
                  float threshold) {
  float best = std::numeric_limits<float>::infinity();
  std::size_t j_best = 0;
  for (std::size_t j = tau_min; j < tau_max; ++j) {
    // A trough below the threshold: the first one ends the search.
    if (j > 0 && d[j] < d[j - 1] && d[j] < threshold && d[j] <= d[j + 1]) {
      const float tau = parabolic_interpolation(d, j);
      return tau > 0.0f ? sr / tau : sr / static_cast<float>(j);
    }
    // Otherwise remember the first of the smallest values.
    if (d[j] < best) {
      best = d[j];
      j_best = j;
    }
  }
  if (j_best >= tau_min && j_best > 0 && best < 1.0f) return sr / static_cast<float>(j_best);
  return std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

Result<std::vector<float>> yin(FloatView y, float fmin, float fmax, std::uint32_t sr,
                               std::size_t frame_length, std::optional<std::size_t> hop_length,
                               float trough_threshold) {
  if (auto ok = check_pitch_range(fmin, fmax, sr); !ok) return fail(std::move(ok.error()));
  if (auto ok = check_frame_length_limit(frame_length); !ok) return fail(std::move(ok.error()));
  const float srf = static_cast<float>(sr);
  // fmin > 0 and sr > 0, so tau_max >= 1 and tau_max - 1 cannot wrap.
  const std::uint64_t tau_max = lag_ceil(srf, fmin);
  if (tau_max >= frame_length) return fail(fmin_needs_frame_length(fmin, tau_max, &frame_length));
  const std::size_t hop = hop_length.value_or(frame_length / 4);
  auto n_frames = frame_count(y.size, frame_length, hop);
  if (!n_frames) return fail(std::move(n_frames.error()));
  const std::size_t tau_min = lag_floor(srf, fmax);

  std::vector<float> f0(*n_frames);
  for_frames(*n_frames, [&](std::size_t begin, std::size_t end) {
    FrameReader reader(y, frame_length, hop, 0);
    std::vector<float> d(tau_max + 1);
    for (std::size_t t = begin; t < end; ++t) {
      cumulative_mean_normalized_difference(reader.frame(t), tau_max, d);
      f0[t] = frame_pitch(d, tau_min, tau_max, srf, trough_threshold);
    }
  });
  return f0;
}

}  // namespace tavren
