#include "core/cqt/vqt.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/resample.hpp"
#include "core/cqt/cq_filterbank.hpp"
#include "core/fft/fft.hpp"
#include "core/limits.hpp"
#include "core/parallel.hpp"

namespace tavren {
namespace {

// The half-band decimator passes up to about 0.2 of its input rate within
// 1 % and stops from 0.3 on (-39 dB); between them it folds. An octave is
// computed from the decimated signal only when its top filter (centre plus
// half its main lobe) stays in the pass band, so neither the roll-off nor an
// alias reaches its bins.
constexpr float kDecimationPassBand = 0.2f;

// Frames per block of the product: fixed, so the result does not depend on
// how the pool schedules the blocks. Long FFTs take fewer frames per block
// to bound the scratch memory.
std::size_t block_frames(std::size_t n_spectrum) {
  constexpr std::size_t kScratchValues = std::size_t{1} << 18;
  return std::clamp<std::size_t>(kScratchValues / n_spectrum, 1, 64);
}

std::string hz_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_f32(v);
}

// Octave result rows [first_bin, end_bin) of `out`, frames [0, out.cols).
Result<void> run_octave(const CqOctave& oct, FloatView x, const CqShape& shape, float filter_scale,
                        ComplexMatrix& out) {
  std::vector<float> freqs;
  for (std::size_t k = oct.first_bin; k < oct.end_bin; ++k) freqs.push_back(shape.frequency(k));
  auto bank = build_cq_filterbank(freqs, oct.n_fft, oct.sr, filter_scale, shape.gamma, shape.alpha);
  if (!bank) return fail(std::move(bank.error()));
  // Dividing by n_fft undoes the transform's gain, so equal tones read
  // equal in octaves of different FFT lengths.
  bank->eigen() *= cf32(1.0f / static_cast<float>(oct.n_fft), 0.0f);

  // Each filter's spectrum is concentrated around its frequency: the bins
  // below 1e-6 of the row's largest magnitude (beyond the window's far side
  // lobes) add less than the float sums' own rounding, so each row is
  // applied over the span of bins that reach it.
  struct Span {
    Eigen::Index first = 0, count = 0;
  };
  std::vector<Span> spans(oct.end_bin - oct.first_bin);
  for (std::size_t r = 0; r < spans.size(); ++r) {
    const cf32* row = bank->row(r);
    float peak = 0.0f;
    for (std::size_t k = 0; k < bank->cols; ++k) peak = std::max(peak, std::abs(row[k]));
    const float floor = 1e-6f * peak;
    std::size_t lo = 0, hi = bank->cols;
    while (lo < hi && !(std::abs(row[lo]) >= floor)) ++lo;
    while (hi > lo && !(std::abs(row[hi - 1]) >= floor)) --hi;
    spans[r] = {Eigen::Index(lo), Eigen::Index(hi - lo)};
  }

  const std::size_t n_fft = oct.n_fft, hop = oct.hop, half = n_fft / 2;
  const std::size_t n_spec = n_fft / 2 + 1;
  const std::size_t n_rows = oct.end_bin - oct.first_bin;
  const std::size_t n_frames = out.cols;
  const std::size_t block = block_frames(n_spec);
  const std::size_t n_blocks = (n_frames + block - 1) / block;
  using RowMajor = Eigen::Matrix<cf32, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  using OutMap = Eigen::Map<RowMajor, 0, Eigen::OuterStride<>>;
  FirstError first;
  auto run_block = [&](std::size_t b) {
    const std::size_t t0 = b * block, t1 = std::min(n_frames, t0 + block);
    RowMajor spectra(Eigen::Index(t1 - t0), Eigen::Index(n_spec));
    std::vector<float> frame(n_fft);
    for (std::size_t t = t0; t < t1; ++t) {
      // Frame t covers samples t*hop - n_fft/2 .. + n_fft of the signal,
      // zeros outside it (centred framing).
      const std::ptrdiff_t start =
          static_cast<std::ptrdiff_t>(t * hop) - static_cast<std::ptrdiff_t>(half);
      if (start >= 0 && static_cast<std::size_t>(start) + n_fft <= x.size && x.contiguous()) {
        // A frame inside the signal: one copy.
        std::copy_n(x.data + start, n_fft, frame.begin());
      } else {
        for (std::size_t i = 0; i < n_fft; ++i) {
          const std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(i);
          frame[i] = j >= 0 && static_cast<std::size_t>(j) < x.size ? x[std::size_t(j)] : 0.0f;
        }
      }
      auto r = rfft(frame, std::span<cf32>(spectra.row(Eigen::Index(t - t0)).data(), n_spec));
      if (!r) {
        first.record(t, std::move(r.error()));
        return;
      }
    }
    OutMap dst(out.row(oct.first_bin) + t0, Eigen::Index(n_rows), Eigen::Index(t1 - t0),
               Eigen::OuterStride<>(Eigen::Index(n_frames)));
    const auto bank_rows = bank->eigen();
    for (std::size_t r = 0; r < n_rows; ++r) {
      const Span sp = spans[r];
      if (sp.count == 0) {
        dst.row(Eigen::Index(r)).setZero();
        continue;
      }
      dst.row(Eigen::Index(r)).noalias() =
          bank_rows.row(Eigen::Index(r)).segment(sp.first, sp.count) *
          spectra.middleCols(sp.first, sp.count).transpose();
    }
  };
  if (n_frames < PARALLEL_FRAME_THRESHOLD) {
    for (std::size_t b = 0; b < n_blocks; ++b) run_block(b);
  } else {
    parallel_for(n_blocks, run_block);
  }
  if (auto e = first.take()) return fail(std::move(*e));
  return {};
}

}  // namespace

Result<void> check_cq_hop(std::size_t hop_length) {
  if (auto ok = check_positive_size("hop_length", hop_length); !ok) return ok;
  if (hop_length > kMaxCqHop)
    return fail(TavrenError::invalid_parameter(
        "hop_length", "too large: " + std::to_string(hop_length) + ", the limit is " +
                          std::to_string(kMaxCqHop)));
  return {};
}

Result<std::vector<CqOctave>> plan_cq_octaves(std::uint32_t sr, std::size_t hop_length,
                                              std::optional<float> fmin, std::size_t n_bins,
                                              std::size_t bins_per_octave, float filter_scale,
                                              float gamma) {
  if (auto ok = check_positive_size("n_bins", n_bins); !ok) return fail(std::move(ok.error()));
  auto shape = check_cq_parameters(sr, fmin, bins_per_octave, filter_scale, gamma);
  if (!shape) return fail(std::move(shape.error()));
  if (auto ok = check_cq_hop(hop_length); !ok) return fail(std::move(ok.error()));
  const float sr_f = static_cast<float>(sr);
  const float f_top = shape->frequency(n_bins - 1);
  if (!(f_top <= 0.5f * sr_f))
    return fail(TavrenError::invalid_parameter(
        "n_bins", "the top bin lies at " + hz_text(f_top) + " Hz, above the Nyquist frequency of " +
                      format_f32(0.5f * sr_f) + " Hz"));
  if (auto ok = check_filter_duration(*shape, filter_scale); !ok)
    return fail(std::move(ok.error()));
  const char* length_param = long_filter_param(*shape);

  const auto n_oct = static_cast<std::size_t>(
      std::ceil(static_cast<float>(n_bins) / static_cast<float>(bins_per_octave)));
  std::vector<CqOctave> plan;
  std::size_t hop = hop_length, level = 0;
  float sr_c = sr_f;
  for (std::size_t i = 1; i <= n_oct; ++i) {
    CqOctave o;
    o.first_bin = bins_per_octave * (n_oct - i);
    o.end_bin = std::min(n_bins, bins_per_octave * (n_oct - i + 1));
    // Lengths fall with frequency: the octave's lowest bin has the longest.
    const float longest = shape->length(shape->frequency(o.first_bin), sr_c);
    if (auto ok = check_filter_length(length_param, longest); !ok)
      return fail(std::move(ok.error()));
    const auto m = static_cast<std::size_t>(std::ceil(longest));
    o.n_fft = next_power_of_two(std::max(m, 2 * hop));
    if (auto ok = check_elements("n_fft", o.end_bin - o.first_bin, o.n_fft / 2 + 1);
        !ok || (o.end_bin - o.first_bin) * (o.n_fft / 2 + 1) > kMaxCqFilterBankValues)
      return fail(TavrenError::invalid_parameter(
          "bins_per_octave", "an octave's filter bank would hold " +
                                 std::to_string((o.end_bin - o.first_bin) * (o.n_fft / 2 + 1)) +
                                 " values, more than the limit of " +
                                 std::to_string(kMaxCqFilterBankValues)));
    o.level = level;
    o.hop = hop;
    o.sr = sr_c;
    plan.push_back(o);
    if (i == n_oct || hop % 2 != 0) continue;
    // The next octave's top bin and half its main lobe must lie in the
    // decimator's pass band.
    const std::size_t next_top = std::min(n_bins, bins_per_octave * (n_oct - i)) - 1;
    const float f_next = shape->frequency(next_top);
    const float reach = f_next + sr_c / shape->length(f_next, sr_c);
    if (reach <= kDecimationPassBand * sr_c) {
      ++level;
      hop /= 2;
      sr_c *= 0.5f;
    }
  }
  return plan;
}

Result<ComplexMatrix> vqt(FloatView y, std::uint32_t sr, std::size_t hop_length,
                          std::optional<float> fmin, std::size_t n_bins,
                          std::size_t bins_per_octave, float filter_scale, float gamma) {
  auto plan = plan_cq_octaves(sr, hop_length, fmin, n_bins, bins_per_octave, filter_scale, gamma);
  if (!plan) return fail(std::move(plan.error()));
  if (y.empty()) return fail(TavrenError::invalid_audio("audio buffer is empty"));
  if (const std::size_t i = first_non_finite(y); i < y.size)
    return fail(TavrenError::invalid_audio("non-finite value at index " + std::to_string(i) + ": " +
                                           hz_text(y[i])));
  auto shape = check_cq_parameters(sr, fmin, bins_per_octave, filter_scale, gamma);

  // The signal at every level, each half the rate of the one before.
  std::vector<std::vector<float>> decimated;
  const std::size_t levels = plan->back().level + 1;
  for (std::size_t l = 1; l < levels; ++l) {
    auto next = resample(l == 1 ? y : FloatView(decimated.back()), 2, 1);
    if (!next) return fail(std::move(next.error()));
    decimated.push_back(std::move(*next));
  }
  auto signal = [&](std::size_t level) { return level == 0 ? y : FloatView(decimated[level - 1]); };

  std::size_t n_frames = 0;
  for (std::size_t o = 0; o < plan->size(); ++o) {
    const CqOctave& oct = (*plan)[o];
    const std::size_t len = signal(oct.level).size;
    if (len == 0) return fail(TavrenError::invalid_audio("audio buffer is empty"));
    const std::size_t frames = 1 + len / oct.hop;
    n_frames = o == 0 ? frames : std::min(n_frames, frames);
  }
  if (n_frames == 0) return fail(TavrenError::insufficient_data(1, 0));
  if (auto ok = check_elements("n_bins", n_bins, n_frames); !ok) return fail(std::move(ok.error()));

  auto out = ComplexMatrix::uninitialized(n_bins, n_frames);
  auto done = parallel_map_result<bool>(plan->size(), [&](std::size_t o) -> Result<bool> {
    const CqOctave& oct = (*plan)[o];
    if (auto ok = run_octave(oct, signal(oct.level), *shape, filter_scale, out); !ok)
      return fail(std::move(ok.error()));
    return true;
  });
  if (!done) return fail(std::move(done.error()));
  return out;
}

}  // namespace tavren
