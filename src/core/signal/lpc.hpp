// Linear-prediction coefficients by the Levinson-Durbin recursion.
//
// lpc(y, order): the order + 1 coefficients [1, a1, ..., a_order] of the
// prediction-error filter 1 + a1 z^-1 + ... + a_order z^-order, from the
// autocorrelation r = autocorrelate(y, order + 1) (which carries its 1/N
// factor). A signal whose r[0] is below 1e-30 in magnitude gives
// [1, 0, ..., 0]; the recursion stops early, keeping the coefficients of
// that step, once the prediction error falls below 1e-30. 32-bit float
// arithmetic. The recursion costs order^2 operations beside one FFT
// autocorrelation of the signal.
// Errors: InsufficientData (needed order + 1, saturating; got n) when
// order >= n; Fft from the autocorrelation (not expected).
// Thread-safety: reentrant.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<float>> lpc(FloatView y, std::size_t order);

}  // namespace tavren
