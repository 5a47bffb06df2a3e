// The statistics of the aggression evidence.
#include "aggression/statistics.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>

#include "core/parallel.hpp"

namespace tavren {
namespace {

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Key whose signed integer order is the IEEE total order of the floats.
std::int32_t total_order_key(float v) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(v);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The float whose total_order_key is `key`.
float from_total_order_key(std::int32_t key) {
  return std::bit_cast<float>(
      key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
}

// Mean and population standard deviation of successive index differences.
std::pair<float, float> interval_stats(std::span<const std::size_t> idx) {
  const std::size_t n = idx.size() - 1;
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<float>(idx[i + 1] - idx[i]);
  const float m = sum / static_cast<float>(n);
  float var = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = static_cast<float>(idx[i + 1] - idx[i]) - m;
    var += d * d;
  }
  return {m, std::sqrt(var / static_cast<float>(n))};
}

}  // namespace

Quantiles::Quantiles(std::span<const float> values) : keys_(values.size()) {
  for (std::size_t i = 0; i < values.size(); ++i) keys_[i] = total_order_key(values[i]);
}

float Quantiles::operator()(float q) {
  const std::size_t n = keys_.size();
  if (n == 0) return 0.0f;
  const float pos = std::clamp(q, 0.0f, 1.0f) * static_cast<float>(n - 1);
  const std::size_t i = static_cast<std::size_t>(pos);
  const float frac = pos - static_cast<float>(i);
  std::nth_element(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(i), keys_.end());
  const float low = from_total_order_key(keys_[i]);
  const float high = i + 1 < n
                         ? from_total_order_key(*std::min_element(
                               keys_.begin() + static_cast<std::ptrdiff_t>(i + 1), keys_.end()))
                         : low;
  return (1.0f - frac) * low + frac * high;
}

std::vector<float> aggression_sorted(std::span<const float> values) {
  // Sorted as integer keys whose order is the total order of the floats;
  // values with equal keys are identical bit for bit, so the unstable sort
  // gives the stable order.
  std::vector<std::int32_t> keys(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
  std::sort(keys.begin(), keys.end());
  std::vector<float> v(values.size());
  for (std::size_t i = 0; i < keys.size(); ++i) v[i] = from_total_order_key(keys[i]);
  return v;
}

float aggression_quantile(std::span<const float> values, float q) { return Quantiles(values)(q); }

std::vector<std::size_t> aggression_sample_indices(std::size_t n) {
  constexpr std::size_t kKeep = kDissonanceSamples;
  std::vector<std::size_t> out(std::min(n, kKeep));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = n <= kKeep ? i : (23 + i * (n - 1)) / (kKeep - 1);
  return out;
}

std::vector<float> aggression_evenly_sample(std::span<const float> values) {
  const std::vector<std::size_t> indices = aggression_sample_indices(values.size());
  std::vector<float> out(indices.size());
  for (std::size_t i = 0; i < indices.size(); ++i) out[i] = values[indices[i]];
  return out;
}

float aggression_grid_regularity(std::span<const std::size_t> indices) {
  if (indices.size() < 3) return 0.0f;
  auto [m, s] = interval_stats(indices);
  if (!(m > 0.0f)) return 0.0f;
  return std::min(std::max(1.0f - s / m, 0.0f), 1.0f);
}

float aggression_interval_cv(std::span<const std::size_t> indices) {
  if (indices.size() < 3) return 0.0f;
  auto [m, s] = interval_stats(indices);
  if (!(m > 0.0f)) return 0.0f;
  return s / m;
}

std::array<float, 4> aggression_window_summaries(std::span<const float> crest_db,
                                                 std::span<const float> hf_ratio,
                                                 std::span<const float> hf_flatness,
                                                 std::span<const float> peak_concentration,
                                                 std::span<const float> normalized_onset,
                                                 std::uint32_t sr) {
  const std::size_t n = std::min({crest_db.size(), hf_ratio.size(), hf_flatness.size(),
                                  peak_concentration.size(), normalized_onset.size()});
  if (n == 0) return {0.0f, 0.0f, 0.0f, 0.0f};
  const std::size_t length = std::max<std::size_t>(static_cast<std::size_t>(sr) * 20 / 512, 1);
  const std::size_t hop = std::max<std::size_t>(length / 2, 1);
  // A series no longer than one window is one window [0, n); otherwise the
  // starts step by `hop` and a last window ends exactly at n. (n - length
  // is only formed when it is positive.)
  std::vector<std::size_t> starts{0};
  if (n > length) {
    const std::size_t last = n - length;
    for (std::size_t s = hop; s <= last; s += hop) starts.push_back(s);
    if (starts.back() != last) starts.push_back(last);
  }

  // The windows are independent: on the worker pool, each writing its own
  // entries.
  std::vector<float> force(starts.size()), harsh(starts.size()), product(starts.size());
  auto window_median = [&](std::span<const float> series, std::size_t s, std::size_t e) {
    return Quantiles(series.subspan(s, e - s))(0.5f);
  };
  parallel_for(starts.size(), [&](std::size_t w) {
    const std::size_t s = starts[w];
    const std::size_t e = std::min(s + length, n);
    const float onset_median = window_median(normalized_onset, s, e);
    const float h = std::max(onset_median + 0.25f, 0.3f);
    std::size_t strong = 0;
    for (std::size_t i = s; i < e; ++i) strong += normalized_onset[i] >= h ? 1 : 0;
    const float duration =
        std::max(static_cast<float>(e - s) * 512.0f / static_cast<float>(sr), 1.1920929e-7f);
    const float f =
        (std::min(static_cast<float>(strong) / duration / 15.0f, 1.0f) +
         (1.0f - clamp01(window_median(crest_db, s, e) / 20.0f)) + clamp01(0.5f * onset_median)) /
        3.0f;
    const float r = (clamp01(window_median(hf_ratio, s, e) / 0.35f) +
                     clamp01(window_median(hf_flatness, s, e)) + 1.0f -
                     clamp01(window_median(peak_concentration, s, e))) /
                    3.0f;
    force[w] = f;
    harsh[w] = r;
    product[w] = f * r;
  });
  auto top2_mean = [](std::vector<float> v) {
    if (v.size() == 1) return v[0];
    std::partial_sort(v.begin(), v.begin() + 2, v.end(), std::greater<float>());
    return 0.5f * (v[0] + v[1]);
  };
  std::size_t hot = 0;
  for (float p : product) hot += p >= 0.25f ? 1 : 0;
  return {top2_mean(force), top2_mean(harsh),
          static_cast<float>(hot) / static_cast<float>(product.size()), top2_mean(product)};
}

}  // namespace tavren
