// Sample magnitudes the analysis accepts.
//
// Audio samples live in [-1, 1]; float files and arrays may go beyond, but a
// finite sample far beyond (1e20, a damaged float file or a unit mistake)
// overflows the 32-bit power spectra, squares and loudness sums downstream
// and would turn into inf/NaN fields reported as a success. Such a signal is
// refused up front instead, naming the first offending sample. The bound
// leaves 120 dB of headroom above full scale, so real audio never meets it.
//
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

inline constexpr float MAX_SAMPLE_MAGNITUDE = 1e6f;

// Index of the first sample that is NaN, infinite or of a magnitude beyond
// MAX_SAMPLE_MAGNITUDE, or y.size when there is none.
std::size_t first_out_of_range(FloatView y);

// InvalidAudio "signal sample at index {i} is {v}, beyond the supported
// magnitude of 1e6".
TavrenError sample_magnitude_error(std::size_t index, float value);

// The rule for a signal argument: the error when the first sample found by
// first_out_of_range is finite. A NaN or infinity met first is left to the
// function's own rule for non-finite input.
std::optional<TavrenError> check_sample_magnitude(FloatView y);

}  // namespace tavren
