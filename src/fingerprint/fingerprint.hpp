// Acoustic fingerprint for duplicate detection, and its comparison.
//
// fingerprint::compute(signal, sample_rate): the signal (mono f32, any
//   stride) is brought to 11025 Hz with the library resampler, cut into
//   frames of 2048 samples every 1378 samples (no padding; the last partial
//   hop is dropped), windowed with a symmetric Hann window and transformed.
//   The power of 33 overlapping bands between about 300 and 2000 Hz gives
//   each frame 33 log energies E (ln(sum + 1e-10)). Sub-fingerprint j
//   compares frames j and j + 1: bit m (value 2^m) is set exactly when
//   E[j+1][m] - E[j+1][m+1] > E[j][m] - E[j][m+1] (a NaN compares false).
//   F frames give F - 1 words, about 8 per second; fewer than 3426 samples
//   at 11025 Hz give none. Never fails: a resampling error also gives the
//   empty fingerprint. Frames run on the worker pool from 32 on; the result
//   does not depend on the schedule.
// fingerprint::band_edges(): the bins [lo, hi) of the 33 bands of the
//   1025-bin spectrum at 11025 Hz, fixed for the format.
// fingerprint_match(a, b): similarity of two fingerprints in [0, 1] from the
//   smallest bit error rate over the alignments b shifted by -24..+24 words
//   (about +-3 s). Alignments overlapping fewer than max(min(p, q) / 2, 4)
//   words are not considered; 0 when none is, or when either is empty.
//   Score = max(1 - 2 * rate, 0): 1 for identical fingerprints, about 0 for
//   unrelated audio (rate 0.5). The first alignment wins ties.
// Thread-safety: reentrant; the shared tables are built once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/view.hpp"

namespace tavren {

namespace fingerprint {

inline constexpr std::uint32_t kSampleRate = 11025;
inline constexpr std::size_t kFrameLength = 2048;
inline constexpr std::size_t kHop = 1378;
inline constexpr std::size_t kBins = kFrameLength / 2 + 1;
inline constexpr std::size_t kBands = 33;
// Offsets tried by fingerprint_match, in words each way.
inline constexpr std::ptrdiff_t kMaxOffset = 24;

struct BandEdge {
  std::size_t lo;  // first bin
  std::size_t hi;  // one past the last bin
};

const std::array<BandEdge, kBands>& band_edges();

// The words of frames' band energies (row-major, kBands per frame; a partial
// row is ignored): word j compares rows j and j + 1 as described above.
std::vector<std::uint32_t> sub_fingerprints(std::span<const float> energies);

std::vector<std::uint32_t> compute(FloatView signal, std::uint32_t sample_rate);

}  // namespace fingerprint

float fingerprint_match(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b);

}  // namespace tavren
