// Mu-law companding, without clipping or quantisation.
//
// mu_compress(x, mu): sgn(x) ln(mu |x| + 1) / ln(mu + 1)
// mu_expand(y, mu):   sgn(y) ((mu + 1)^|y| - 1) / mu
// sgn follows the sign bit: +1 for +0, -1 for -0 (so zeros keep their
// sign), NaN for NaN. 32-bit float arithmetic, one output per input. mu is
// not validated: 0 gives non-finite values.
// Thread-safety: pure functions.
#pragma once

#include <vector>

#include "core/view.hpp"

namespace tavren {

std::vector<float> mu_compress(FloatView x, float mu);
std::vector<float> mu_expand(FloatView y, float mu);

}  // namespace tavren
