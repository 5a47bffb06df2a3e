#include "core/audio/signal_check.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace tavren {
namespace {

constexpr std::uint32_t kMagnitudeBits = 0x7fffffffu;
const std::uint32_t kLimitBits = std::bit_cast<std::uint32_t>(MAX_SAMPLE_MAGNITUDE);

// On the bits of |x|: positive floats order like their bit patterns, and
// NaNs lie above the infinity.
inline bool beyond(std::uint32_t bits) { return (bits & kMagnitudeBits) > kLimitBits; }

}  // namespace

std::size_t first_out_of_range(FloatView y) { return first_bits_where(y, beyond); }

TavrenError sample_magnitude_error(std::size_t index, float value) {
  return TavrenError::invalid_audio("signal sample at index " + std::to_string(index) + " is " +
                                    format_f32(value) + ", beyond the supported magnitude of 1e6");
}

std::optional<TavrenError> check_sample_magnitude(FloatView y) {
  const std::size_t i = first_out_of_range(y);
  if (i < y.size && std::isfinite(y[i])) return sample_magnitude_error(i, y[i]);
  return std::nullopt;
}

}  // namespace tavren
