#include "beatgrid/beat_times.hpp"

#include <algorithm>
#include <cmath>

namespace tavren {
namespace {

// Smallest energy rise (after / before) taken for an attack: 3 dB.
constexpr double kMinAttackRatio = 2.0;

// The refined time, in samples, of one beat whose expected attack is at
// sample `expected`; `search` samples either side are candidates.
double refine_one(FloatView y, double expected, std::size_t search, std::size_t before_len,
                  std::size_t after_len, std::vector<double>& cum) {
  const auto n = static_cast<std::ptrdiff_t>(y.size);
  const auto centre = static_cast<std::ptrdiff_t>(std::llround(expected));
  const auto reach = static_cast<std::ptrdiff_t>(search);
  const auto nb = static_cast<std::ptrdiff_t>(before_len);
  const auto na = static_cast<std::ptrdiff_t>(after_len);
  const std::ptrdiff_t lo = std::clamp<std::ptrdiff_t>(centre - reach, 0, n);
  const std::ptrdiff_t hi = std::clamp<std::ptrdiff_t>(centre + reach, 0, n);
  // Prefix sums of the squared first difference over [a, b): cum[i - a] is
  // the energy of samples a .. i - 1. Samples outside the signal are silent.
  const std::ptrdiff_t a = std::max<std::ptrdiff_t>(lo - nb, 0);
  const std::ptrdiff_t b = std::min<std::ptrdiff_t>(hi + na, n);
  cum.assign(static_cast<std::size_t>(b - a + 1), 0.0);
  for (std::ptrdiff_t i = a; i < b; ++i) {
    const double prev = i > 0 ? static_cast<double>(y[static_cast<std::size_t>(i - 1)]) : 0.0;
    const double d = static_cast<double>(y[static_cast<std::size_t>(i)]) - prev;
    cum[static_cast<std::size_t>(i - a + 1)] = cum[static_cast<std::size_t>(i - a)] + d * d;
  }
  const auto energy = [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    from = std::clamp(from, a, b);
    to = std::clamp(to, a, b);
    return cum[static_cast<std::size_t>(to - a)] - cum[static_cast<std::size_t>(from - a)];
  };
  // Mean energies per sample; a floor far below any audible difference
  // signal (-100 dB) keeps digital silence from dividing by zero.
  constexpr double floor = 1e-10;
  const double per_after = 1.0 / static_cast<double>(after_len);
  const double per_before = 1.0 / static_cast<double>(before_len);
  double best_ratio = kMinAttackRatio;
  std::ptrdiff_t best = -1;
  for (std::ptrdiff_t s = lo; s <= hi; ++s) {
    const double ratio = (energy(s, s + na) * per_after + floor) /
                         (energy(s - nb, s) * per_before + floor);
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best = s;
    }
  }
  return best >= 0 ? static_cast<double>(best) : std::clamp(expected, 0.0, static_cast<double>(n));
}

}  // namespace

std::vector<float> refine_beat_times(FloatView y, std::uint32_t sr, std::size_t hop_length,
                                     std::span<const std::size_t> beat_frames) {
  std::vector<float> out;
  out.reserve(beat_frames.size());
  if (sr == 0) return out;
  const double rate = static_cast<double>(sr);
  const double hop = static_cast<double>(hop_length);
  if (y.size == 0 || hop_length < 2) {
    for (std::size_t f : beat_frames)
      out.push_back(static_cast<float>(static_cast<double>(f) * hop / rate));
    return out;
  }
  // A long window before the candidate measures what sounds already; a
  // short one after it catches the attack's first milliseconds, so the
  // largest rise sits at the attack's start rather than anywhere before it.
  const std::size_t before_len = hop_length / 2;
  const std::size_t after_len = std::max<std::size_t>(hop_length / 4, 1);
  std::vector<double> cum;
  for (std::size_t f : beat_frames) {
    const double expected = (static_cast<double>(f) - kBeatEnvelopeLagFrames) * hop;
    out.push_back(
        static_cast<float>(refine_one(y, expected, hop_length, before_len, after_len, cum) / rate));
  }
  return out;
}

}  // namespace tavren
