// The half-band low-pass of decimation by two, shared by the decimator
// (which runs it) and the FFT resampler (which copies its response near the
// new Nyquist, so every rate reaching a target sees the same top band).
//
// Centre tap kHalfBandC0 and the odd-offset taps kHalfBandC[j-1] at +-(2j-1),
// j = 1..8 (even offsets of a half-band filter are zero). 32-bit floats, the
// precision the decimator's sums are made in.
#pragma once

#include <cmath>
#include <cstddef>

namespace tavren {

inline constexpr float kHalfBandC0 = 0.5008082389831543f;
inline constexpr std::size_t kHalfBandHalfTaps = 8;
inline constexpr float kHalfBandC[kHalfBandHalfTaps] = {
    0.3156195878982544f,  -0.09693834185600281f,   0.04909896478056908f,  -0.02678503841161728f,
    0.01409388892352581f, -0.0067300922237336636f, 0.002937332494184375f, -0.0017003973480314016f,
};

// Gain of the half-band filter at `omega` radians per input sample (pi is
// the input Nyquist, pi/2 the output Nyquist): c0 + 2 sum cj cos((2j-1) w).
inline double half_band_gain(double omega) {
  double g = kHalfBandC0;
  for (std::size_t j = 1; j <= kHalfBandHalfTaps; ++j)
    g += 2.0 * static_cast<double>(kHalfBandC[j - 1]) *
         std::cos(static_cast<double>(2 * j - 1) * omega);
  return g;
}

}  // namespace tavren
