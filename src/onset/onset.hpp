// Onset strength envelopes and onset picking.
//
// Envelopes hold one float per frame, aligned with a centred STFT of the
// same hop (FFT size 2048): the front carries pad + 1 zeros (pad + 2 for the
// phase and complex methods), pad = 2048 / (2 * hop_length), so an envelope
// of T spectrogram frames has T + pad values (T zeros when T is too small
// for a difference). Frame indices returned by onset_detect index such an
// envelope, which is longer than the frame series it came from: callers that
// look up per-frame data by them must clamp.
//
// onset_strength: mean over 128 mel bands (0 Hz .. sr/2, power 2) of the
//   half-wave rectified first difference of the dB mel spectrogram (ref 1,
//   floor 1e-10, 80 dB range). Non-finite samples propagate as NaN/inf.
// onset_strength_method: the same, or an STFT-based envelope (energy flux,
//   phase deviation, complex domain), averaged over the 1025 bins.
// onset_detect: peak picking on the envelope scaled to a maximum of 1 (a
//   local maximum, delta above the local mean, at least `wait` frames after
//   the previous onset; a NaN frame is never an onset), optionally moved
//   back to the preceding envelope minimum. Indices ascend strictly, or do
//   not descend after backtracking.
//
// Errors: InvalidParameter `sr` "must be > 0" (onset_strength, the
//   spectral-flux method and onset_detect; the STFT methods do not use the
//   rate); the mel spectrogram's and the STFT's errors unchanged (hop 0 or
//   past the size limit, and for the STFT methods an empty or non-finite
//   signal); onset_detect checks sr, hop_length (1 .. kMaxElements, also
//   with an envelope) and delta (finite) before anything else, then
//   InvalidParameter `y` when it gets neither a signal nor an envelope.
// Thread-safety: reentrant; no shared state beyond the per-thread FFT plans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

enum class OnsetMethod { SpectralFlux, Energy, Phase, Complex };

// "spectral_flux"/"spectralflux"/"flux", "energy"/"rms", "phase" and
// "complex" after ASCII lower-casing; nullopt for anything else.
std::optional<OnsetMethod> parse_onset_method(std::string_view name);

Result<std::vector<float>> onset_strength(FloatView y, std::uint32_t sr, std::size_t hop_length);

Result<std::vector<float>> onset_strength_method(FloatView y, std::uint32_t sr,
                                                 std::size_t hop_length, OnsetMethod method);

// Onset frames of `onset_envelope` when given (y is then ignored), else of
// onset_strength(y, sr, hop_length). sr and hop_length only size the peak
// windows when an envelope is given. wait = 0 means the pre-maximum window
// (1 frame at 22050 Hz, hop 512); a wait longer than the envelope allows one
// onset.
Result<std::vector<std::size_t>> onset_detect(std::optional<FloatView> y,
                                              std::optional<FloatView> onset_envelope,
                                              std::uint32_t sr, std::size_t hop_length,
                                              bool backtrack, std::size_t wait, float delta);

// The peak picking of onset_detect on a ready envelope (no backtracking),
// unchecked: a zero hop makes the windows span the whole envelope.
std::vector<std::size_t> pick_onsets(std::span<const float> envelope, std::uint32_t sr,
                                     std::size_t hop_length, std::size_t wait, float delta);

// Moves each onset (ascending) to the frame of the smallest envelope value
// between the previous moved onset (0 for the first) and itself, inclusive;
// ties keep the later frame. Onsets past the envelope's end are an
// internal error.
std::vector<std::size_t> backtrack_onsets(std::span<const std::size_t> onsets,
                                          std::span<const float> envelope);

}  // namespace tavren
