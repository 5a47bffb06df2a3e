#include "core/signal/mu_law.hpp"

#include <cmath>

namespace tavren {
namespace {

float sgn(float v) {
  if (std::isnan(v)) return v;
  return std::signbit(v) ? -1.0f : 1.0f;
}

template <class F>
std::vector<float> map(FloatView v, F f) {
  std::vector<float> out(v.size);
  for (std::size_t i = 0; i < v.size; ++i) out[i] = f(v[i]);
  return out;
}

}  // namespace

std::vector<float> mu_compress(FloatView x, float mu) {
  const float denom = std::log(mu + 1.0f);
  return map(x, [&](float v) { return (sgn(v) * std::log(mu * std::fabs(v) + 1.0f)) / denom; });
}

std::vector<float> mu_expand(FloatView y, float mu) {
  const float base = mu + 1.0f;
  return map(y, [&](float v) { return (sgn(v) * (std::pow(base, std::fabs(v)) - 1.0f)) / mu; });
}

}  // namespace tavren
