// Structure segmentation: sections, an energy curve, intro end, outro start
// and an overall energy level of one track, from its per-frame descriptors.
//
// The frames are summarised into blocks of about one second (round(fps)
// frames) every half second (round(fps / 2) frames). Each block gets an
// energy in (0, 1) (loudness, brightness, onset rate and spread through a
// logistic curve) and a timbre vector (the 13 cepstral coefficients of its
// mean mel-decibel column). Section boundaries come from a checkerboard
// novelty curve over the self-similarity of the timbre vectors; only tracks
// of at least 32 blocks (about 16 seconds) are split.
//
// Inputs, all on the same frame grid (N = rms.size() frames):
//   rms        per-frame RMS, N values;
//   centroid   per-frame spectral centroid in Hz, at least N values;
//   bandwidth  per-frame spectral bandwidth in Hz; read only when it has
//              exactly N values (otherwise the spread term is 0);
//   mel_db     mel spectrogram in decibels, bands x frames, at least N columns;
//   dct        13 x bands matrix (dct * column = 13 cepstral coefficients);
//   onset_frames  onset frame indices, in any order;
//   fps        frames per second (sr / hop_length);
//   duration   signal duration in seconds.
//
// Nothing is reported as an error: short tracks and tracks without timbral
// change get a single segment. A caller that breaks the shape contract
// (centroid or mel_db shorter than rms, dct not 13 x mel_db.rows) gets an
// InternalError. A non-positive or non-finite fps gives an empty energy curve
// and a single segment; a negative or NaN duration counts as 0.
//
// Memory grows linearly with the track length: the self-similarity is kept
// only on the band the novelty kernel reads (31 values per block), never as
// a blocks x blocks matrix. Reentrant; no worker pool is used.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/matrix.hpp"

namespace tavren {

// One structural section.
struct SegmentEvent {
  float start_sec = 0.0f;
  float end_sec = 0.0f;
  float energy = 0.0f;  // mean block energy of the section, 0 ... 1
};

struct StructureResult {
  std::vector<float> energy_curve;     // energy (0 ... 1) of each block
  std::vector<SegmentEvent> segments;  // in time order, at least one
  float energy_curve_hop_sec = 0.0f;   // time between block starts
  float intro_end_sec = 0.0f;
  float outro_start_sec = 0.0f;
  std::uint8_t energy_level = 1;  // 1 ... 10
};

StructureResult analyze_structure(std::span<const float> rms, std::span<const float> centroid,
                                  std::span<const float> bandwidth, const FloatMatrix& mel_db,
                                  const FloatMatrix& dct, std::span<const std::size_t> onset_frames,
                                  float fps, float duration);

// Section boundaries from a normalised novelty curve (one value per block):
// local maxima k (1 <= k <= size - 2, nov[k] > nov[k-1], nov[k] >= nov[k+1])
// reaching max(mean + 2 * population deviation of the positive values, 0.25),
// accepted strongest first (ties: lower block first) unless closer than 16
// blocks to an accepted one, at most 11. Returns block indices, ascending.
std::vector<std::size_t> pick_boundaries(std::span<const float> novelty);

// The q-th percentile (q in 0 ... 100) as the element of a sorted copy at
// index min(n - 1, round(q / 100 * (n - 1))), the index computed in single
// precision with halves rounded away from zero. NaNs sort last. 0 when
// `values` is empty.
float percentile(std::span<const float> values, float q);

// Steps of the boundary search, exposed for tests.
namespace structure_detail {

inline constexpr std::size_t kTimbreSize = 13;  // cepstral coefficients per block
inline constexpr std::size_t kKernelSize = 16;  // novelty kernel is 16 x 16 blocks
// Widest |p - q| the kernel reads from the similarity S[p][q].
inline constexpr std::size_t kBandHalfWidth = kKernelSize - 1;

using TimbreVector = std::array<float, kTimbreSize>;
using NoveltyKernel = std::array<std::array<float, kKernelSize>, kKernelSize>;

// K[r][t] = sign(x y) exp(-(x^2 + y^2) / 32), x = r - 7.5, y = t - 7.5:
// a Gaussian-tapered checkerboard, positive where both offsets lie on the
// same side of the centre.
const NoveltyKernel& novelty_kernel();

// The block vectors centred on their mean and scaled to unit length (a
// vector shorter than 1e-9 stays centred only). Empty when the vectors
// barely vary: the largest centred length is at most 0.001 or at most 1 % of
// the largest vector length.
std::vector<TimbreVector> unit_vectors(std::span<const TimbreVector> vectors);

// Unnormalised novelty of each block: for 8 <= k <= size - 8,
// sum over r, t in 0..15 of K[r][t] * (u[k-8+r] . u[k-8+t]), summed in single
// precision with r outer and t inner; 0 for the other blocks. Computes the
// similarity only for |p - q| <= 15.
std::vector<float> novelty(std::span<const TimbreVector> units);

}  // namespace structure_detail

}  // namespace tavren
