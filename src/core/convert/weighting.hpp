// Frequency weighting curves (A, B, C, D and the flat Z) in dB.
//
// Inputs: frequencies in Hz as 32-bit floats, read through strided views.
// Outputs: the weighting gain in dB of each frequency, one float each. The
// curves are the IEC 61672 (A, B, C) and IEC 537 (D) analogue responses,
// evaluated in single precision; A, B and C are offset so that 1 kHz sits at
// about 0 dB. A frequency of 0 Hz gives -inf on A, B, C and D; Z is 0 dB
// everywhere.
// Kind names: "A", "B", "C", "D", "Z", in either case. Anything else fails
// with InvalidParameter("kind", "unknown weighting: '<text as passed>'").
// multi_frequency_weighting also fails (InvalidParameter "kinds") when the
// matrix would exceed kMaxElements values (core/limits.hpp).
// Thread-safety: pure functions without shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

enum class Weighting : std::uint8_t { A, B, C, D, Z };

// Gain in dB at `freq` Hz of one curve.
float a_weighting(float freq);
float b_weighting(float freq);
float c_weighting(float freq);
float d_weighting(float freq);
float z_weighting(float freq);
float weighting_db(Weighting kind, float freq);

// The curve named by `kind` ("a" selects A; "", "AB" and "E" fail).
Result<Weighting> parse_weighting(std::string_view kind);

// The gain of one curve at every frequency.
std::vector<float> weighting_curve(FloatView frequencies, Weighting kind);

// weighting_curve of the curve named by `kind`.
Result<std::vector<float>> frequency_weighting(FloatView frequencies, std::string_view kind);

// A rows x cols matrix stored row by row.
struct WeightingMatrix {
  std::vector<float> values;
  std::size_t rows = 0;
  std::size_t cols = 0;
};

// One row per kind (in order), one column per frequency. The first unknown
// kind ends the call with its error.
Result<WeightingMatrix> multi_frequency_weighting(FloatView frequencies,
                                                  std::span<const std::string> kinds);

}  // namespace tavren
