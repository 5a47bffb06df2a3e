// The gamma and incomplete beta functions behind the probabilistic pitch
// tracker's threshold prior.
//
// ln_gamma(x): natural logarithm of |Gamma(x)| by the Lanczos approximation
//   (g = 7, nine coefficients), accurate to about 1e-15 relative for
//   x >= 0.5; smaller arguments go through the reflection formula. Poles
//   (x = 0, -1, -2, ...) give +inf.
// beta_inc(x, a, b): the regularised incomplete beta function I_x(a, b) for
//   a, b > 0: 0 for x <= 0, 1 for x >= 1, else a continued fraction
//   (modified Lentz, at most 200 terms, relative change below 1e-12).
//   Non-finite or non-positive a or b give NaN.
// Both work in double precision; callers that need 32-bit values narrow.
// Thread-safety: pure functions.
#pragma once

namespace tavren {

double ln_gamma(double x);
double beta_inc(double x, double a, double b);

}  // namespace tavren
