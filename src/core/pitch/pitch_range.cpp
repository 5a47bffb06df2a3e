/*
 * Validates pitch-tracker arguments and turns quotients of sample rate over frequency into lag
 * counts that saturate instead of overflowing. check_pitch_range reports the first failing check
 * among sr, fmin and fmax before comparing them, so fmax <= fmin is only reported for two valid
 * positive values.
 */
#include "core/pitch/pitch_range.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "core/limits.hpp"

namespace tavren {
namespace {

// Largest float below 2^64: anything from 2^64 up saturates.
constexpr float kTwo64 = 18446744073709551616.0f;

std::uint64_t to_count(float q) {
  // The negated comparison also sends NaN to 0.
  if (!(q > 0.0f)) return 0;
  // The comparison is done in float before the cast, because converting a float at or above the
  // uint64 range to uint64 is undefined behaviour.
  if (q >= kTwo64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(q);
}

}  // namespace

Result<void> check_pitch_range(float fmin, float fmax, std::uint32_t sr) {
  if (auto ok = first_failure(
          {check_nonzero("sr", sr), check_positive("fmin", fmin), check_positive("fmax", fmax)});
      !ok)
    return ok;
  if (!(fmax > fmin))
    return fail(TavrenError::invalid_parameter(
        "fmax", "must be greater than fmin, got fmax=" + format_f32(fmax) +
                    "Hz and fmin=" + format_f32(fmin) + "Hz"));
  return {};
}

Result<void> check_frame_length_limit(std::size_t frame_length) {
  if (frame_length > kMaxPitchFrameLength)
    return fail(TavrenError::invalid_parameter(
        "frame_length", "too large: " + std::to_string(frame_length) + ", the limit is " +
                            std::to_string(kMaxPitchFrameLength)));
  return {};
}

std::uint64_t lag_ceil(float sr, float f) { return to_count(std::ceil(sr / f)); }
std::uint64_t lag_floor(float sr, float f) { return to_count(std::floor(sr / f)); }

TavrenError fmin_needs_frame_length(float fmin, std::uint64_t tau_max, const std::size_t* got) {
  // Need is one more than the lag bound, since the difference function requires max_lag < frame
  // size; a saturated bound stays at the maximum instead of wrapping to 0.
  const std::uint64_t need =
      tau_max == std::numeric_limits<std::uint64_t>::max() ? tau_max : tau_max + 1;
  std::string reason =
      "fmin=" + format_f32(fmin) + "Hz requires frame_length >= " + std::to_string(need);
  if (got) reason += ", got " + std::to_string(*got);
  return TavrenError::invalid_parameter("fmin", std::move(reason));
}

}  // namespace tavren
