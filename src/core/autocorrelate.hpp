// FFT-based autocorrelation.
//
// autocorrelate(y, max_size): lags 0, 1, ... of the linear autocorrelation
// divided by the transform length N (the smallest power of two >= 2n, 1 for
// an empty signal): value k = (1/N) * sum_t y[t] y[t+k]. Keeps max_size lags
// when given and <= n, else n. 32-bit float arithmetic.
// Errors: Fft from the transform (not expected for valid lengths).
// Thread-safety: reentrant (per-thread FFT plans).
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<float>> autocorrelate(FloatView y, std::optional<std::size_t> max_size);

}  // namespace tavren
