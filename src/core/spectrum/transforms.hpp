// Element-wise and per-bin transforms of spectrograms: decibel scaling,
// magnitude/phase split, time stretching, per-channel energy normalisation,
// harmonic interpolation and perceptual weighting.
//
// Inputs: spectra are read through strided views, bins as rows and frames as
// columns (n bins x T frames); frequency axes are in Hz, one entry per row
// (longer axes are allowed, their extra entries are ignored); f0 tracks have
// one entry per frame.
// Outputs: new row-major matrices, float32 (or complex64 where the input is
// complex), bins as rows and frames as columns. All arithmetic is in single
// precision. Decibel values are relative to the reference given.
// Failures: ShapeMismatch when a frequency axis or f0 track is shorter than
// the spectrum it describes, or when a spectrum has too few bins for the
// transform; InvalidParameter for out-of-range parameters (each function
// names them). NaN inputs never fail: they travel through the arithmetic.
// Empty spectra give empty results of the matching shape.
// Thread-safety: pure functions without shared state; large inputs may be
// split over the worker pool with results identical to a sequential run.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

// ---- Decibel scaling ----

// 10*log10(max(x, amin)) - 10*log10(max(ref, amin)) for every element. With
// `clip`, values below (largest - top_db) are raised to that floor, where the
// largest value ignores NaN (no clipping when every value is NaN). NaN stays
// NaN. Never fails; the Result leaves room for parameter checks.
Result<FloatMatrix> power_to_db(FloatView2D S, bool clip, float ref, float amin, float top_db);
// The same conversion over a matrix the caller owns, without a copy.
void power_to_db_in_place(FloatMatrix& S, bool clip, float ref, float amin, float top_db);

// The conversion of power_to_db for one value, x -> 10*log10(max(x, amin)) -
// ref_db: code that converts values one at a time (as they are made) and
// clips the whole with clip_below_peak gets power_to_db's values exactly.
// std::max returns its first argument when the comparison fails, so a NaN
// element stays NaN.
struct PowerDb {
  float amin;
  float ref_db;
  float operator()(float x) const { return 10.0f * std::log10(std::max(x, amin)) - ref_db; }
};
PowerDb power_db(float ref, float amin);

// Raises every value below (largest - top_db) to that floor. The largest
// value skips NaN; when every value is NaN (or -inf) the floor is -inf and
// nothing changes. NaN values stay NaN because they compare false.
void clip_below_peak(std::span<float> values, float top_db);

// 20*log10(max(x, amin)) - 10*log10(max(ref, amin^2)) for every element, then
// the clipping of power_to_db. Elements are not made absolute: a negative
// amplitude counts as amin. The reference enters as a power, so ref 10 shifts
// the result by -10 dB. Never fails, like power_to_db.
Result<FloatMatrix> amplitude_to_db(FloatView2D S, bool clip, float ref, float amin, float top_db);
void amplitude_to_db_in_place(FloatMatrix& S, bool clip, float ref, float amin, float top_db);

// ref * 10^(x/10) for every element.
FloatMatrix db_to_power(FloatView2D S_db, float ref);
// ref * 10^(x/20) for every element.
FloatMatrix db_to_amplitude(FloatView2D S_db, float ref);

// ---- Magnitude and phase ----

// (|d|^power, d/|d|) element-wise; the phase of a zero (or NaN) element is
// 1 + 0i. The magnitude is powf(|d|, power) with no special cases.
std::pair<FloatMatrix, ComplexMatrix> magphase(ComplexView2D d, float power);

// Time-stretches a complex spectrum by `rate` (> 1 is faster). With n bins
// (n_fft = 2(n - 1)) and T frames the output has n rows and
// ceil((T - 1)/rate) + 1 columns (n x 0 for T = 0). Output column t reads the
// input at time rate*t: magnitudes are interpolated linearly between the two
// neighbouring frames and the phase is accumulated from the frame-to-frame
// phase differences around the expected advance 2*pi*hop*k/n_fft of bin k.
// hop defaults to n_fft/4. Columns past the last input frame stay zero.
// Errors: ShapeMismatch for fewer than 2 bins; InvalidParameter `rate` when
// not finite and > 0, or when the output would exceed kMaxElements values;
// `hop_length` when given as 0 or past the size limit (a default of 0, for
// a 2-bin spectrum, means no expected advance).
Result<ComplexMatrix> phase_vocoder(ComplexView2D d, float rate,
                                    std::optional<std::size_t> hop_length);

// ---- Normalisation and weighting ----

// Per-channel energy normalisation. Each row is smoothed by the one-pole
// filter M[t] = a*M[t-1] + (1-a)*S[t] from M[0] = S[0], with
// a = exp(-hop_length / (time_constant * sr)); the result is
// (S / (eps + M)^gain + bias)^power - bias^power.
// Errors (InvalidParameter, in this order): `sr` not finite and > 0;
// `hop_length` 0 or past the size limit; `gain`, `bias`, `power` not finite
// and >= 0; `time_constant`, `eps` not finite and > 0. With these, a
// non-negative S gives finite values: eps keeps the base of ^gain positive
// and bias >= 0 keeps the base of ^power non-negative.
Result<FloatMatrix> pcen(FloatView2D S, float sr, std::size_t hop_length, float gain, float bias,
                         float power, float time_constant, float eps);

// S[k, t] + weighting_db(kind, frequencies[k]) (see convert/weighting.hpp).
// Errors: the weighting's InvalidParameter `kind` for an unknown name;
// ShapeMismatch when frequencies is shorter than the rows of S.
Result<FloatMatrix> perceptual_weighting(FloatView2D S, FloatView frequencies,
                                         std::string_view kind);

// ---- Harmonics ----
//
// Frequency lookups use these rules over the first n entries of the axis:
// - the floor bin q of a target g is the last index whose frequency is <= g,
//   or 0 when there is none (also for a NaN target); its upper neighbour is
//   r = min(q + 1, n - 1);
// - the nearest bin of g is the first index with the smallest |freq - g|
//   in single precision; NaN distances never count, so NaN frequencies are
//   never nearest and a NaN target has no nearest bin.
// Sorted axes are searched by bisection, others by a scan; both give the
// same answer.

// Harmonic salience: for each bin k with freqs[k] > 0, the sum over the
// listed integer harmonics h (in order) of w_l * S[m, :], where m is the bin
// nearest to freqs[k]*h and w_l = weights[l] when the list has an element at
// position l, else 1. Other bins (and harmonics without a nearest bin)
// contribute 0. `fill_value` is accepted for interface symmetry and unused.
// Output: n x T. Errors: ShapeMismatch when freqs is shorter than n.
Result<FloatMatrix> salience(FloatView2D S, FloatView freqs,
                             std::span<const std::uint64_t> harmonics,
                             std::span<const float> weights, float fill_value);

// S resampled at multiples of its own frequencies: output row h*n + i (the
// h-th factor u) is S linearly interpolated at frequency u*freqs[i] between
// its floor bin q and r, alpha = clamp((g - f[q]) / (f[r] - f[q]), 0, 1),
// i.e. alpha*S[r, :] + (1 - alpha)*S[q, :]. Rows whose q and r frequencies
// do not increase keep fill_value; a NaN target gives NaN values.
// Output: (harmonics * n) x T.
// Errors: ShapeMismatch when freqs is shorter than n; InvalidParameter
// `harmonics` when the output would exceed kMaxElements values.
Result<FloatMatrix> interp_harmonics(FloatView2D S, FloatView freqs,
                                     std::span<const float> harmonics, float fill_value);

// S sampled along an f0 track: output (h, t) is S[:, t] interpolated at
// u_h*f0[t] like interp_harmonics, or S[q, t] when the q and r frequencies do
// not increase. Frames whose f0 is not > 0 (including NaN), and everything
// when S has no rows, keep fill_value. Output: harmonics x T.
// Errors: ShapeMismatch when freqs is shorter than n or f0 shorter than T;
// InvalidParameter `harmonics` when the output would exceed kMaxElements
// values.
Result<FloatMatrix> f0_harmonics(FloatView2D S, FloatView freqs, FloatView f0,
                                 std::span<const float> harmonics, float fill_value);

}  // namespace tavren
