// Chroma filterbanks: real-FFT bins folded onto the pitch classes of one
// octave.
//
// chroma_filterbank: n_chroma x (n_fft/2 + 1). With the reference
//   r = 440 * 2^(tuning/n_chroma) / 16 (A0 at the given tuning), bin k at
//   f_k = sr*k/n_fft sits at q_k = n_chroma * log2(f_k/r) chroma steps. Each
//   bin spreads over the pitch classes as a Gaussian (in steps, circular over
//   the octave) centred on q_k, as wide as the gap to the next bin (at least
//   one step); row 0 is C (3 semitones above A). Each column is normalised to
//   sum 1 and then weighted by a Gaussian over octaves centred on octave 5
//   (A5, 880 Hz, at zero tuning) with a standard deviation of 2 octaves, which
//   de-emphasises very low and very high bins. The DC column is zero.
//   n_chroma = 0 gives an empty matrix. Single precision throughout.
// Errors (InvalidParameter, in this order, see core/limits.hpp): `sr` not
//   finite and > 0; `n_fft` zero or past the size limit; `n_chroma` when the
//   matrix would hold more than kMaxElements weights; `tuning` not finite.
// Thread-safety: pure function.
#pragma once

#include <cstddef>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "filters/mel.hpp"

namespace tavren {

Result<FloatMatrix> chroma_filterbank(float sr, std::size_t n_fft, std::size_t n_chroma,
                                      float tuning);

}  // namespace tavren
