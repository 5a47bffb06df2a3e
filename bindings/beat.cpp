// Tempo and beats: beat tracking, tempo curves and the tempogram tempo.
#include "beat/beat.hpp"

#include <optional>
#include <vector>

#include "beat/tempo.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"

namespace tavren::py::handlers {
namespace {

// beat_track and tempo take y (0) and onset_envelope (1) first; None leaves
// them out.
std::optional<FloatView> optional_array(const Args& a, std::size_t i) {
  return a.has(i) ? std::optional<FloatView>(a.f32_1d(i)) : std::nullopt;
}

std::optional<float> optional_float(const Args& a, std::size_t i) {
  return a.has(i) ? std::optional<float>(a.f32(i)) : std::nullopt;
}

}  // namespace

// (y, onset_envelope, sr, hop_length, start_bpm, tightness, trim, bpm_min, bpm_max)
PyObject* beat_track(const Args& a) {
  BeatTrackResult r = take(unlocked([&] {
    return beat_track_detailed(optional_array(a, 0), optional_array(a, 1), a.rate(2), a.count(3),
                               a.flag(6), optional_float(a, 7), optional_float(a, 8), a.f32(4),
                               a.f32(5));
  }));
  Ref bpm(to_py(r.bpm));
  Ref beats(list(r.beats));
  return tuple({bpm.release(), beats.release()});
}

// (beat_frames, sr, hop_length, smooth)
PyObject* tempo_curve(const Args& a) {
  const std::vector<std::uint64_t>& frames = a.counts(0);
  const std::vector<std::size_t> beats(frames.begin(), frames.end());
  const std::optional<std::size_t> smooth =
      a.has(3) ? std::optional<std::size_t>(a.count(3)) : std::nullopt;
  return list(take(
      unlocked([&] { return tavren::checked_tempo_curve(beats, a.rate(1), a.count(2), smooth); })));
}

// (tempo_curve)
PyObject* tempo_variability(const Args& a) {
  return to_py(unlocked([&] { return tavren::tempo_variability(a.floats(0)); }));
}

// (y, onset_envelope, sr, hop_length, start_bpm, max_tempo)
PyObject* tempo(const Args& a) {
  return to_py(take(unlocked([&] {
    return tavren::tempo(optional_array(a, 0), optional_array(a, 1), a.rate(2), a.count(3),
                         a.f32(4), a.f32(5));
  })));
}

}  // namespace tavren::py::handlers
