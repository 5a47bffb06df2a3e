#include "beatgrid/beatgrid.hpp"

#include <algorithm>
#include <cmath>

namespace tavren {
namespace {

// The strongest onset within two frames of a beat; 0 when nothing is larger
// (silence, NaN, or a window wholly past the envelope).
float beat_strength(std::span<const float> envelope, std::size_t frame) {
  const std::size_t lo = frame >= 2 ? frame - 2 : 0;
  const std::size_t n = envelope.size();
  const std::size_t hi = frame >= n || n - frame <= 3 ? n : frame + 3;  // min(n, frame + 3)
  float best = 0.0f;
  for (std::size_t i = lo; i < hi; ++i)
    if (envelope[i] > best) best = envelope[i];  // NaN never compares greater
  return best;
}

}  // namespace

std::vector<std::size_t> detect_downbeats(std::span<const std::size_t> beats,
                                          std::span<const float> envelope,
                                          std::size_t beats_per_bar) {
  if (beats.empty()) return {};
  if (beats_per_bar < 2) return {beats.begin(), beats.end()};
  const std::size_t b = beats_per_bar;
  const std::size_t phases = std::min(beats.size(), b);
  std::size_t best_phase = 0;
  double best_score = -1.0;
  for (std::size_t p = 0; p < phases; ++p) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = p; i < beats.size(); i += b) {
      sum += beat_strength(envelope, beats[i]);
      ++count;
      if (beats.size() - i <= b) break;  // i + b would pass the end (or wrap)
    }
    const double score = sum / static_cast<double>(count);
    if (score > best_score) {  // strict: the first phase wins ties
      best_score = score;
      best_phase = p;
    }
  }
  std::vector<std::size_t> out;
  out.reserve(beats.size() / b + 1);
  for (std::size_t i = best_phase; i < beats.size(); i += b) {
    out.push_back(beats[i]);
    if (beats.size() - i <= b) break;
  }
  return out;
}

float median(std::span<const float> values) {
  if (values.empty()) return 0.0f;
  std::vector<float> v(values.begin(), values.end());
  // A total order, so a NaN cannot break the sort; NaN goes last.
  std::sort(v.begin(), v.end(), [](float x, float y) {
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  const std::size_t n = v.size();
  if (n % 2 == 1) return v[n / 2];
  return (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

float grid_stability(std::span<const std::size_t> beats) {
  if (beats.size() < 3) return 0.0f;
  std::vector<float> d(beats.size() - 1);
  for (std::size_t i = 0; i + 1 < beats.size(); ++i)
    d[i] = static_cast<float>(beats[i + 1]) - static_cast<float>(beats[i]);
  const float m = median(d);
  if (!(m > 0.0f)) return 0.0f;
  for (float& x : d) x = std::fabs(x - m);
  const float mad = median(d);
  return std::clamp(1.0f - mad / m, 0.0f, 1.0f);
}

}  // namespace tavren
