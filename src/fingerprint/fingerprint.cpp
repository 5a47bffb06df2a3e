#include "fingerprint/fingerprint.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/audio/resample.hpp"
#include "core/fft/fft.hpp"
#include "core/fft/window.hpp"
#include "core/parallel.hpp"

namespace tavren {
namespace fingerprint {
namespace {

// Ratio of neighbouring band edges, (2000/300)^(1/33), and the bin width
// 11025/2048 Hz, both as the single-precision values the format fixes.
constexpr float kEdgeRatio = 1.0591731f;
constexpr float kBinWidthHz = 5.383301f;
constexpr float kLowestEdgeHz = 300.0f;
constexpr float kEnergyFloor = 1e-10f;

// base^n by repeated squaring, in single precision: the edges depend on the
// exact rounding, so the order of the products is part of the format.
float powi(float base, unsigned n) {
  float result = 1.0f;
  while (true) {
    if (n & 1u) result *= base;
    n >>= 1;
    if (n == 0) return result;
    base *= base;
  }
}

std::array<BandEdge, kBands> make_band_edges() {
  std::array<float, kBands + 1> x{};
  for (unsigned i = 0; i <= kBands; ++i) x[i] = powi(kEdgeRatio, i) * kLowestEdgeHz / kBinWidthHz;
  std::array<BandEdge, kBands> edges{};
  for (std::size_t i = 0; i < kBands; ++i) {
    const auto lo = std::min(static_cast<std::size_t>(std::floor(x[i])), kBins - 1);
    const auto w = static_cast<std::size_t>(std::ceil(x[i + 1]));
    edges[i] = {lo, w > lo ? std::min(w, kBins) : lo + 1};
  }
  return edges;
}

// Symmetric Hann: 0.5 - 0.5 cos(2 pi n / 2047).
const std::vector<float>& window() {
  static const std::vector<float> w = [] {
    constexpr float kHann[] = {0.5f, 0.5f};
    return general_cosine(kFrameLength, kHann, false);
  }();
  return w;
}

// The 33 log band energies of the frame starting at y[start], written to
// `out`. `windowed` and `spectrum` are the caller's scratch.
void band_energies(FloatView y, std::size_t start, std::span<float> windowed,
                   std::span<cf32> spectrum, float* out) {
  const std::vector<float>& w = window();
  if (y.contiguous()) {
    const float* x = y.data + start;
    for (std::size_t n = 0; n < kFrameLength; ++n) windowed[n] = x[n] * w[n];
  } else {
    for (std::size_t n = 0; n < kFrameLength; ++n) windowed[n] = y[start + n] * w[n];
  }
  // A transform of this fixed, valid length cannot fail.
  (void)rfft(windowed, spectrum);
  const auto& edges = band_edges();
  for (std::size_t i = 0; i < kBands; ++i) {
    const BandEdge e = edges[i];
    float sum = 0.0f;
    for (std::size_t k = e.lo; k < e.hi; ++k) {
      const float re = spectrum[k].real(), im = spectrum[k].imag();
      sum += re * re + im * im;
    }
    out[i] = std::log(sum + kEnergyFloor);
  }
}

}  // namespace

const std::array<BandEdge, kBands>& band_edges() {
  static const std::array<BandEdge, kBands> edges = make_band_edges();
  return edges;
}

std::vector<std::uint32_t> sub_fingerprints(std::span<const float> energies) {
  const std::size_t n_frames = energies.size() / kBands;
  if (n_frames < 2) return {};
  std::vector<std::uint32_t> words(n_frames - 1);
  for (std::size_t j = 0; j + 1 < n_frames; ++j) {
    const float* e0 = energies.data() + j * kBands;
    const float* e1 = e0 + kBands;
    std::uint32_t word = 0;
    for (unsigned m = 0; m + 1 < kBands; ++m)
      if (e1[m] - e1[m + 1] > e0[m] - e0[m + 1]) word |= std::uint32_t{1} << m;
    words[j] = word;
  }
  return words;
}

std::vector<std::uint32_t> compute(FloatView signal, std::uint32_t sample_rate) {
  std::vector<float> resampled;
  FloatView y = signal;
  if (sample_rate != kSampleRate) {
    auto r = resample(signal, sample_rate, kSampleRate);
    if (!r) return {};
    resampled = std::move(*r);
    y = FloatView(resampled);
  }
  if (y.size < kFrameLength + kHop) return {};
  const std::size_t n_frames = (y.size - kFrameLength) / kHop + 1;

  std::vector<float> energies(n_frames * kBands);
  for_frames(n_frames, [&](std::size_t begin, std::size_t end) {
    std::vector<float> windowed(kFrameLength);
    std::vector<cf32> spectrum(kBins);
    for (std::size_t t = begin; t < end; ++t)
      band_energies(y, t * kHop, windowed, spectrum, energies.data() + t * kBands);
  });
  return sub_fingerprints(energies);
}

}  // namespace fingerprint

namespace {

// Set bits of x[k] ^ y[k] over k < n. The baseline x86-64 target has no
// popcount instruction (std::popcount becomes a library call per word), so
// the bits are counted branch-free in a form compilers vectorise; on x86-64
// a second copy built for AVX2 is chosen at load time where the CPU has it.
#if defined(__x86_64__) && defined(__GNUC__) && defined(__ELF__)
__attribute__((target_clones("avx2", "default")))
#endif
std::uint64_t differing_bits(const std::uint32_t* x, const std::uint32_t* y, std::size_t n) {
  // 32-bit lanes vectorise best; a block of 2^20 words cannot overflow them.
  constexpr std::size_t kBlock = std::size_t{1} << 20;
  std::uint64_t total = 0;
  for (std::size_t b = 0; b < n; b += kBlock) {
    const std::size_t e = std::min(n, b + kBlock);
    std::uint32_t sum = 0;
    for (std::size_t k = b; k < e; ++k) {
      std::uint32_t v = x[k] ^ y[k];
      v = v - ((v >> 1) & 0x55555555u);
      v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
      v = (v + (v >> 4)) & 0x0F0F0F0Fu;
      v += v >> 8;
      v += v >> 16;
      sum += v & 0x3Fu;
    }
    total += sum;
  }
  return total;
}

}  // namespace

float fingerprint_match(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
  const std::size_t p = a.size(), q = b.size();
  if (p == 0 || q == 0) return 0.0f;
  const std::size_t min_overlap = std::max<std::size_t>(std::min(p, q) / 2, 4);

  std::optional<float> best;
  for (std::ptrdiff_t d = -fingerprint::kMaxOffset; d <= fingerprint::kMaxOffset; ++d) {
    // Pairs (a[k], b[k + d]) with both indices in range.
    const auto sp = static_cast<std::ptrdiff_t>(p), sq = static_cast<std::ptrdiff_t>(q);
    const std::ptrdiff_t k0 = std::max<std::ptrdiff_t>(0, -d);
    const std::ptrdiff_t k1 = std::min(sp, sq - d);
    if (k1 <= k0) continue;
    const auto n = static_cast<std::size_t>(k1 - k0);
    if (n < min_overlap) continue;
    const std::uint64_t bits = differing_bits(a.data() + k0, b.data() + (k0 + d), n);
    const float rate = static_cast<float>(bits) / static_cast<float>(32 * n);
    if (!best || rate < *best) best = rate;
  }
  if (!best) return 0.0f;
  return std::max(1.0f - 2.0f * *best, 0.0f);
}

}  // namespace tavren
