// Zero-crossing flags of a signal.
//
// zero_crossings(y, threshold): one flag per sample (1 = crossing, 0 = none,
// as bytes for a NumPy bool array). Flag 0 is 0. Flag i compares
// a = y[i-1] and b = y[i], each read as 0 when |value| <= threshold, and is
// set exactly when (a > 0 and b <= 0) or (a <= 0 and b > 0): zero belongs to
// the non-positive side, so stepping from a positive value to zero is a
// crossing and stepping from zero to a negative value is not. A NaN on
// either side gives no crossing.
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <vector>

#include "core/view.hpp"

namespace tavren {

std::vector<std::uint8_t> zero_crossings(FloatView y, float threshold);

}  // namespace tavren
