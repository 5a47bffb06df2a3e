#include "core/audio/signal_check.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavren {
namespace {

constexpr std::uint32_t kMagnitudeBits = 0x7fffffffu;
const std::uint32_t kLimitBits = std::bit_cast<std::uint32_t>(MAX_SAMPLE_MAGNITUDE);

// On the bits of |x|: positive floats order like their bit patterns, and
// NaNs lie above the infinity.
inline bool beyond(std::uint32_t bits) { return (bits & kMagnitudeBits) > kLimitBits; }

}  // namespace

std::size_t first_out_of_range(FloatView y) {
  if (!y.contiguous()) {
    for (std::size_t i = 0; i < y.size; ++i)
      if (beyond(std::bit_cast<std::uint32_t>(y[i]))) return i;
    return y.size;
  }
  // A block at a time in integer code that vectorises; only a block holding
  // an offending sample is scanned again for its index.
  constexpr std::size_t kBlock = 1024;
  for (std::size_t b = 0; b < y.size; b += kBlock) {
    const std::size_t e = b + kBlock < y.size ? b + kBlock : y.size;
    std::uint32_t any = 0;
    for (std::size_t i = b; i < e; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, y.data + i, sizeof bits);
      any |= static_cast<std::uint32_t>(beyond(bits));
    }
    if (any)
      for (std::size_t i = b; i < e; ++i)
        if (beyond(std::bit_cast<std::uint32_t>(y.data[i]))) return i;
  }
  return y.size;
}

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
