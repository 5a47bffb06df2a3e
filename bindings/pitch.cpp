// Pitch tracking and tuning.
#include <cstdint>
#include <optional>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/pitch/piptrack.hpp"
#include "core/pitch/pyin.hpp"
#include "core/pitch/tuning.hpp"
#include "core/pitch/yin.hpp"

namespace tavren::py::handlers {
namespace {

std::optional<std::uint64_t> optional_u64(const Args& a, std::size_t i) {
  if (!a.has(i)) return std::nullopt;
  return a.count(i);
}

}  // namespace

// (y, fmin, fmax, sr, frame_length, hop_length, trough_threshold)
PyObject* yin(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::yin(a.f32_1d(0), a.f32(1), a.f32(2), a.rate(3), a.count(4), a.optional_count(5),
                       a.f32(6));
  })));
}

// (y, fmin, fmax, sr, frame_length, hop_length)
PyObject* pyin(const Args& a) {
  PyinResult r = take(unlocked([&] {
    return tavren::pyin(a.f32_1d(0), a.f32(1), a.f32(2), a.rate(3), a.count(4),
                        a.optional_count(5));
  }));
  Ref f0(array1d(std::move(r.f0)));
  Ref voiced(array1d(std::move(r.voiced_flag)));
  Ref probability(array1d(std::move(r.voiced_probability)));
  return tuple({f0.release(), voiced.release(), probability.release()});
}

// (y, sr, n_fft, hop_length)
PyObject* piptrack(const Args& a) {
  // A zero rate is refused first, by the tracker itself.
  if (a.rate(1) != 0) check_short_time_length("n_fft", a.count(2));
  PiptrackResult r = take(unlocked(
      [&] { return tavren::piptrack(a.f32_1d(0), a.rate(1), a.count(2), a.optional_count(3)); }));
  // Both results are stored frame by frame: the (bins, frames) arrays are
  // those buffers seen column-major, without a transposition.
  const auto bins = static_cast<npy_intp>(r.n_bins), frames = static_cast<npy_intp>(r.n_frames);
  constexpr npy_intp item = sizeof(float);
  Ref pitches(array_strided(std::move(r.pitches), bins, frames, item, bins * item));
  Ref magnitudes(array_strided(std::move(r.magnitudes), bins, frames, item, bins * item));
  return tuple({pitches.release(), magnitudes.release()});
}

// (pitches, resolution, bins_per_octave); resolution has no effect.
PyObject* pitch_tuning(const Args& a) {
  return to_py(
      take(unlocked([&] { return tavren::pitch_tuning(a.floats(0), optional_u64(a, 2)); })));
}

// (y, sr, n_fft, resolution, bins_per_octave); resolution has no effect.
PyObject* estimate_tuning(const Args& a) {
  std::optional<FloatView> y;
  if (a.has(0)) y = a.f32_1d(0);
  // Without y nothing is transformed; a zero rate is refused first.
  if (y && a.rate(1) != 0 && a.has(2)) check_short_time_length("n_fft", a.count(2));
  return to_py(take(unlocked([&] {
    return tavren::estimate_tuning(y, a.rate(1), a.optional_count(2), optional_u64(a, 4));
  })));
}

}  // namespace tavren::py::handlers
