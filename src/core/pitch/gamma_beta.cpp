#include "core/pitch/gamma_beta.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace tavren {
namespace {

// Lanczos coefficients for g = 7 and nine terms.
constexpr double kLanczosG = 7.0;
constexpr double kLanczos[9] = {0.99999999999980993,  676.5203681218851,     -1259.1392167224028,
                                771.32342877765313,   -176.61502916214059,   12.507343278686905,
                                -0.13857109526572012, 9.9843695780195716e-6, 1.5056327351493116e-7};

// Continued fraction of I_x(a, b) (without the front factor), evaluated
// by the modified Lentz method. Converges fast for x < (a + 1) / (a + b + 2).
double beta_fraction(double x, double a, double b) {
  constexpr double kTiny = 1e-30;
  constexpr int kMaxTerms = 200;
  constexpr double kEps = 1e-12;
  auto guard = [](double v) { return std::abs(v) < kTiny ? kTiny : v; };
  const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
  double c = 1.0;
  double d = 1.0 / guard(1.0 - qab * x / qap);
  double h = d;
  for (int m = 1; m <= kMaxTerms; ++m) {
    const double m2 = 2.0 * m;
    // Even step.
    double aa = m * (b - m) * x / ((qam + m2) * (a + m2));
    d = 1.0 / guard(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    h *= d * c;
    // Odd step.
    aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
    d = 1.0 / guard(1.0 + aa * d);
    c = guard(1.0 + aa / c);
    const double change = d * c;
    h *= change;
    if (std::abs(change - 1.0) < kEps) break;
  }
  return h;
}

}  // namespace

double ln_gamma(double x) {
  if (x < 0.5) {
    // Reflection: Gamma(x) Gamma(1 - x) = pi / sin(pi x).
    const double s = std::sin(std::numbers::pi * x);
    if (s == 0.0) return std::numeric_limits<double>::infinity();
    return std::log(std::numbers::pi / std::abs(s)) - ln_gamma(1.0 - x);
  }
  const double z = x - 1.0;
  double sum = kLanczos[0];
  for (int i = 1; i < 9; ++i) sum += kLanczos[i] / (z + i);
  const double t = z + kLanczosG + 0.5;
  return 0.5 * std::log(2.0 * std::numbers::pi) + (z + 0.5) * std::log(t) - t + std::log(sum);
}

double beta_inc(double x, double a, double b) {
  if (!(a > 0.0) || !(b > 0.0) || !std::isfinite(a) || !std::isfinite(b))
    return std::numeric_limits<double>::quiet_NaN();
  if (std::isnan(x)) return x;
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  // The fraction converges quickly only below the mean-ish split point;
  // above it use the symmetry I_x(a, b) = 1 - I_(1-x)(b, a).
  if (x > (a + 1.0) / (a + b + 2.0)) return 1.0 - beta_inc(1.0 - x, b, a);
  const double front = std::exp(std::log(x) * a + std::log1p(-x) * b -
                                (ln_gamma(a) + ln_gamma(b) - ln_gamma(a + b)));
  return front * beta_fraction(x, a, b) / a;
}

}  // namespace tavren
