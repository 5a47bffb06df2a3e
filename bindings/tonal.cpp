// Pitch-class profiles, dissonance and chords.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "tonal/chords.hpp"
#include "tonal/hpcp.hpp"

namespace tavren::py::handlers {
namespace {

std::vector<std::size_t> frame_indices(const std::vector<std::uint64_t>& values) {
  return std::vector<std::size_t>(values.begin(), values.end());
}

}  // namespace

// (power_spec, freqs, n_harmonics, min_freq, max_freq, peak_threshold, max_peaks)
PyObject* hpcp(const Args& a) {
  const HpcpOptions options{a.count(2), a.f32(3), a.f32(4), a.f32(5), a.count(6)};
  return array(take(unlocked([&] { return tavren::hpcp(a.f32_2d(0), a.f32_1d(1), options); })));
}

// (power_spec, freqs, peak_threshold, max_peaks)
PyObject* dissonance(const Args& a) {
  return to_py(take(unlocked(
      [&] { return tavren::dissonance(a.f32_2d(0), a.f32_1d(1), a.f32(2), a.count(3)); })));
}

// (peaks_freq, peaks_mag)
PyObject* dissonance_from_peaks(const Args& a) {
  return to_py(
      take(unlocked([&] { return tavren::dissonance_from_peaks(a.floats(0), a.floats(1)); })));
}

// (hpcp, beats)
PyObject* chords_from_beats(const Args& a) {
  return list(take(unlocked(
      [&] { return tavren::chords_from_beats(a.f32_2d(0), frame_indices(a.counts(1))); })));
}

// (hpcp, segment_frames)
PyObject* chords_from_frames(const Args& a) {
  return list(take(unlocked([&] { return tavren::chords_from_frames(a.f32_2d(0), a.count(1)); })));
}

// (chords, duration_sec)
PyObject* chord_descriptors(const Args& a) {
  const ChordSummary s = tavren::chord_descriptors(a.strs(0), a.f32(1));
  return DictBuilder()
      .put("predominant_chord", s.predominant_chord)
      .put("chord_change_rate", s.chord_change_rate)
      .put("n_unique", static_cast<std::uint64_t>(s.n_unique))
      .build();
}

}  // namespace tavren::py::handlers
