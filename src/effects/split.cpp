// Silence detection by frame energy: split, trim, split_with_constraints.
#include "effects/split.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/limits.hpp"
#include "core/matrix.hpp"
#include "feature/spectral/spectral.hpp"

namespace tavren {
namespace {

// rms frames with a hop or frame length of 0 would divide by zero, and
// past kMaxElements they would size absurd work: refused by name here, with
// rms's own rule, so that rms is never called with them.
Result<void> check_framing(std::size_t frame_length, std::size_t hop_length) {
  return first_failure({check_positive_size("frame_length", frame_length),
                        check_positive_size("hop_length", hop_length)});
}

Result<void> check_split_threshold(float top_db) {
  if (std::isnan(top_db)) return fail(TavrenError::invalid_parameter("top_db", "must not be NaN"));
  return {};
}

// Per frame, whether it is non-silent; empty when the whole signal is silent
// (no frame energy above 0).
Result<std::vector<bool>> loud_frames(FloatView y, std::size_t frame_length, std::size_t hop_length,
                                      float top_db) {
  auto e = rms(y, std::nullopt, frame_length, hop_length);
  if (!e) return fail(std::move(e.error()));
  const float* energy = e->row(0);
  const std::size_t n_frames = e->cols;
  float m = 0.0f;
  for (std::size_t i = 0; i < n_frames; ++i)
    if (energy[i] > m) m = energy[i];  // NaN never compares greater
  if (!(m > 0.0f)) return std::vector<bool>{};
  const float t = m * std::pow(10.0f, -top_db / 20.0f);
  std::vector<bool> loud(n_frames);
  for (std::size_t i = 0; i < n_frames; ++i) loud[i] = energy[i] >= t;
  return loud;
}

// The sample start of frame i, never past n.
std::size_t frame_start(std::size_t i, std::size_t hop_length, std::size_t n) {
  std::size_t s;
  if (__builtin_mul_overflow(i, hop_length, &s) || s > n) return n;
  return s;
}

std::vector<Interval> intervals_of(const std::vector<bool>& loud, std::size_t hop_length,
                                   std::size_t n) {
  std::vector<Interval> out;
  const std::size_t n_frames = loud.size();
  for (std::size_t i = 0; i < n_frames;) {
    if (!loud[i]) {
      ++i;
      continue;
    }
    const std::size_t a = i;
    while (i < n_frames && loud[i]) ++i;
    // A run that reaches the last frame covers the signal to its end.
    const std::size_t end = i == n_frames ? n : frame_start(i, hop_length, n);
    out.emplace_back(frame_start(a, hop_length, n), end);
  }
  return out;
}

// floor(sr * seconds) in single precision as a sample count: a negative
// product is 0, one past the count range saturates.
std::size_t duration_samples(std::uint32_t sr, float seconds) {
  const float product = static_cast<float>(sr) * seconds;
  if (!(product > 0.0f)) return 0;
  constexpr float kBeyond = 18446744073709551616.0f;  // 2^64
  if (product >= kBeyond) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(product);
}

}  // namespace

Result<std::vector<Interval>> split(FloatView y, std::size_t frame_length, std::size_t hop_length,
                                    float top_db) {
  if (auto ok =
          first_failure({check_split_threshold(top_db), check_framing(frame_length, hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  auto loud = loud_frames(y, frame_length, hop_length, top_db);
  if (!loud) return fail(std::move(loud.error()));
  return intervals_of(*loud, hop_length, y.size);
}

Result<TrimResult> trim(FloatView y, std::size_t frame_length, std::size_t hop_length,
                        float top_db) {
  // A negative threshold lies above every frame: the "trimmed" signal would
  // be the first hop whatever the audio holds.
  if (!(top_db >= 0.0f))
    return fail(
        TavrenError::invalid_parameter("top_db", "must be >= 0, got " + format_f32(top_db)));
  if (auto ok = check_framing(frame_length, hop_length); !ok) return fail(std::move(ok.error()));
  auto loud = loud_frames(y, frame_length, hop_length, top_db);
  if (!loud) return fail(std::move(loud.error()));
  TrimResult out;
  if (loud->empty()) return out;
  std::size_t first = 0, last = 0;
  bool any = false;
  for (std::size_t i = 0; i < loud->size(); ++i) {
    if (!(*loud)[i]) continue;
    if (!any) first = i;
    last = i;
    any = true;
  }
  const std::size_t n = y.size;
  out.start = frame_start(first, hop_length, n);
  out.end = frame_start(last + 1, hop_length, n);
  out.y.resize(out.end - out.start);
  for (std::size_t i = out.start; i < out.end; ++i) out.y[i - out.start] = y[i];
  return out;
}

Result<std::vector<Interval>> split_with_constraints(FloatView y, std::uint32_t sr,
                                                     std::size_t frame_length,
                                                     std::size_t hop_length, float top_db,
                                                     std::optional<float> min_silence_duration,
                                                     std::optional<float> min_signal_duration) {
  if (auto ok = first_failure(
          {check_nonzero("sr", sr), check_split_threshold(top_db),
           check_framing(frame_length, hop_length),
           min_silence_duration ? check_finite("min_silence_duration", *min_silence_duration)
                                : Result<void>{},
           min_signal_duration ? check_finite("min_signal_duration", *min_signal_duration)
                               : Result<void>{}});
      !ok)
    return fail(std::move(ok.error()));
  auto found = split(y, frame_length, hop_length, top_db);
  if (!found) return fail(std::move(found.error()));
  std::vector<Interval> intervals = std::move(*found);

  if (min_silence_duration && !intervals.empty()) {
    const std::size_t min_gap = duration_samples(sr, *min_silence_duration);
    std::vector<Interval> kept{intervals.front()};
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      const auto [s, e] = intervals[i];
      const std::size_t last_end = kept.back().second;
      const std::size_t gap = s > last_end ? s - last_end : 0;
      if (gap >= min_gap)
        kept.push_back(intervals[i]);
      else
        kept.back().second = e;
    }
    intervals = std::move(kept);
  }
  if (min_signal_duration) {
    const std::size_t min_length = duration_samples(sr, *min_signal_duration);
    std::erase_if(intervals, [&](const Interval& iv) { return iv.second - iv.first < min_length; });
  }
  return intervals;
}

}  // namespace tavren
