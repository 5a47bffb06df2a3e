// Standard loudness: the checks, the gating and the summary, channel
// weights, and the public entry points (the segmented measurement itself is
// in r128_meter.cpp, its kernels in r128_filter.cpp).
#include "loudness_ext/r128.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/load.hpp"
#include "loudness_ext/r128_internal.hpp"

namespace tavren {
namespace {

// Offset that cancels the K-weighting gain near 1 kHz.
constexpr double LOUDNESS_OFFSET = 0.691;
constexpr double ABSOLUTE_GATE_LUFS = -70.0;
constexpr double RELATIVE_GATE_LU = -10.0;  // integrated loudness
constexpr double RANGE_GATE_LU = -20.0;     // loudness range
constexpr double SURROUND_WEIGHT = 1.41;    // +1.5 dB

double energy_of(double lufs) { return std::pow(10.0, (lufs + LOUDNESS_OFFSET) / 10.0); }
double lufs_of(double energy) { return 10.0 * std::log10(energy) - LOUDNESS_OFFSET; }

// 20 log10(peak), floored at -70 (exact silence included).
float peak_db(float peak) {
  if (!(peak > 0.0f)) return R128_FLOOR;
  return static_cast<float>(
      std::max(20.0 * std::log10(static_cast<double>(peak)), static_cast<double>(R128_FLOOR)));
}

TavrenError channel_count_error(std::uint32_t channels) {
  return TavrenError::unsupported_format(std::to_string(channels) +
                                         (channels == 1 ? " channel" : " channels") +
                                         ": standard loudness is measured for up to " +
                                         std::to_string(R128_MAX_CHANNELS) + " channels (5.1)");
}

}  // namespace

namespace r128_detail {

std::optional<TavrenError> check_track(std::size_t channels, std::uint32_t sr,
                                       std::span<const double> weights) {
  if (channels == 0 || channels > R128_MAX_CHANNELS)
    return channel_count_error(static_cast<std::uint32_t>(
        std::min<std::size_t>(channels, std::numeric_limits<std::uint32_t>::max())));
  if (sr < R128_MIN_RATE)
    return TavrenError::invalid_parameter("sr", "sample rate must be at least " +
                                                    std::to_string(R128_MIN_RATE) + " Hz, got " +
                                                    std::to_string(sr));
  // The segment buffers are sized from the rate: an absurd one would ask for
  // gigabytes before any sample arrives.
  if (sr > MAX_SAMPLE_RATE) return TavrenError::invalid_parameter("sr", implausible_rate_text(sr));
  if (weights.size() != channels)
    return TavrenError::shape_mismatch(std::to_string(channels) + " channel weights",
                                       std::to_string(weights.size()));
  for (double w : weights)
    if (!(w >= 0.0) || !std::isfinite(w))
      return TavrenError::invalid_parameter("weights",
                                            "channel weights must be finite and not negative");
  return std::nullopt;
}

}  // namespace r128_detail

// ---- gating ----

namespace {

// Loudness of the blocks passing both gates; absent when none passes the
// absolute gate.
std::optional<double> gated_loudness(std::span<const double> z) {
  const double absolute = energy_of(ABSOLUTE_GATE_LUFS);
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : z)
    if (v > absolute) sum += v, ++n;
  if (n == 0) return std::nullopt;
  const double relative = sum / static_cast<double>(n) * std::pow(10.0, RELATIVE_GATE_LU / 10.0);
  double kept = 0.0;
  std::size_t m = 0;
  for (double v : z)
    if (v > absolute && v > relative) kept += v, ++m;
  return lufs_of(kept / static_cast<double>(m));  // the loudest block always passes
}

double loudness_range(std::span<const double> s) {
  const double absolute = energy_of(ABSOLUTE_GATE_LUFS);
  double sum = 0.0;
  std::size_t n = 0;
  for (double v : s)
    if (v > absolute) sum += v, ++n;
  if (n < 2) return 0.0;
  const double relative = sum / static_cast<double>(n) * std::pow(10.0, RANGE_GATE_LU / 10.0);
  std::vector<double> kept;
  kept.reserve(n);
  for (double v : s)
    if (v > absolute && v >= relative) kept.push_back(lufs_of(v));
  if (kept.size() < 2) return 0.0;
  std::sort(kept.begin(), kept.end());
  const auto percentile = [&](double q) {
    const double pos = q * static_cast<double>(kept.size() - 1);
    const auto i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return f == 0.0 ? kept[i] : (1.0 - f) * kept[i] + f * kept[i + 1];
  };
  return std::max(0.0, percentile(0.95) - percentile(0.10));
}

}  // namespace

namespace r128_detail {

void summarise(R128Measurement& m) {
  const std::optional<double> integrated = gated_loudness(m.block_energies);
  m.integrated_lufs =
      integrated ? static_cast<float>(std::max(*integrated, ABSOLUTE_GATE_LUFS)) : R128_FLOOR;
  m.replaygain_db.reset();
  if (integrated) m.replaygain_db = static_cast<float>(REPLAYGAIN_REFERENCE_LUFS - *integrated);
  m.loudness_range_lu = static_cast<float>(loudness_range(m.short_term_energies));
  m.true_peak = std::max(m.true_peak, m.sample_peak);
  m.sample_peak_dbfs = peak_db(m.sample_peak);
  m.true_peak_dbtp = peak_db(m.true_peak);
  m.replaygain_peak = m.true_peak;
}

}  // namespace r128_detail

Result<std::vector<double>> r128_channel_weights(std::uint32_t channels,
                                                 std::uint64_t channel_mask) {
  if (channels == 0 || channels > R128_MAX_CHANNELS) return fail(channel_count_error(channels));
  std::vector<double> w(channels, 1.0);
  if (channel_mask != 0 && std::popcount(channel_mask) == static_cast<int>(channels)) {
    std::size_t i = 0;
    for (int bit = 0; bit < 64; ++bit) {
      if (!((channel_mask >> bit) & 1u)) continue;
      switch (bit) {
        case 3:   // LFE
        case 35:  // LFE2
          w[i] = 0.0;
          break;
        case 4:   // back left
        case 5:   // back right
        case 8:   // back centre
        case 9:   // side left
        case 10:  // side right
          w[i] = SURROUND_WEIGHT;
          break;
        default:
          break;
      }
      ++i;
    }
    return w;
  }
  // ITU/SMPTE order; only six channels carry an LFE at index 3.
  for (std::uint32_t i = 3; i < channels; ++i)
    w[i] = channels == 6 && i == 3 ? 0.0 : SURROUND_WEIGHT;
  return w;
}

Result<R128Measurement> r128_measure(std::span<const FloatView> channels, std::uint32_t sr,
                                     std::span<const double> weights) {
  if (auto e = r128_detail::check_track(channels.size(), sr, weights)) return fail(std::move(*e));
  const std::size_t frames = channels[0].size;
  for (const FloatView& c : channels)
    if (c.size != frames)
      return fail(TavrenError::shape_mismatch("channels of " + std::to_string(frames) + " samples",
                                              "a channel of " + std::to_string(c.size)));
  return r128_detail::measure_views(channels, sr, weights);
}

Result<R128Measurement> r128_measure_interleaved(std::span<const float> samples,
                                                 std::uint32_t channels, std::uint32_t sr,
                                                 std::span<const double> weights) {
  if (channels == 0 || channels > R128_MAX_CHANNELS) return fail(channel_count_error(channels));
  if (samples.size() % channels != 0)
    return fail(TavrenError::shape_mismatch(
        "a multiple of " + std::to_string(channels) + " interleaved samples",
        std::to_string(samples.size())));
  const std::size_t frames = samples.size() / channels;
  std::vector<FloatView> views;
  for (std::uint32_t c = 0; c < channels; ++c)
    views.emplace_back(frames > 0 ? samples.data() + c : samples.data(), frames,
                       static_cast<std::ptrdiff_t>(channels));
  return r128_measure(views, sr, weights);
}

Result<R128Measurement> r128_measure_file(const std::string& path) {
  // The meter is made from the first block's shape (or, for a file without
  // samples, from the final one), so a refused channel count or rate stops
  // the reading before anything is measured.
  std::optional<R128Meter> meter;
  const auto start = [&](const AudioShape& shape) -> std::optional<TavrenError> {
    auto weights = r128_channel_weights(shape.channels, shape.channel_mask);
    if (!weights) return TavrenError::unsupported_format(path + ": " + weights.error().text());
    if (shape.sample_rate < R128_MIN_RATE)
      return TavrenError::invalid_parameter("sr", path + ": sample rate must be at least " +
                                                      std::to_string(R128_MIN_RATE) + " Hz, got " +
                                                      std::to_string(shape.sample_rate));
    auto made = R128Meter::create(shape.channels, shape.sample_rate, *weights);
    if (!made) return std::move(made.error());
    meter.emplace(std::move(*made));
    return std::nullopt;
  };
  auto shape = read_audio_blocks(
      path, [&](const AudioShape& s, std::span<const float> block) -> std::optional<TavrenError> {
        if (!meter)
          if (auto e = start(s)) return e;
        meter->push(block);
        return std::nullopt;
      });
  // A reader's failure can come after blocks were measured: they are dropped.
  if (!shape) return fail(std::move(shape.error()));
  if (!meter)
    if (auto e = start(*shape)) return fail(std::move(*e));
  return meter->finish();
}

R128Measurement r128_album(std::span<const R128Measurement> tracks) {
  R128Measurement album;
  double duration = 0.0;
  std::size_t blocks = 0, windows = 0;
  for (const R128Measurement& t : tracks) {
    blocks += t.block_energies.size();
    windows += t.short_term_energies.size();
  }
  album.block_energies.reserve(blocks);
  album.short_term_energies.reserve(windows);
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const R128Measurement& t = tracks[i];
    album.channels = i == 0 || album.channels == t.channels ? t.channels : 0;
    album.sample_rate = i == 0 || album.sample_rate == t.sample_rate ? t.sample_rate : 0;
    duration += static_cast<double>(t.duration_sec);
    album.block_energies.insert(album.block_energies.end(), t.block_energies.begin(),
                                t.block_energies.end());
    album.short_term_energies.insert(album.short_term_energies.end(), t.short_term_energies.begin(),
                                     t.short_term_energies.end());
    album.sample_peak = std::max(album.sample_peak, t.sample_peak);
    album.true_peak = std::max(album.true_peak, t.true_peak);
  }
  album.duration_sec = static_cast<float>(duration);
  r128_detail::summarise(album);
  return album;
}

}  // namespace tavren
