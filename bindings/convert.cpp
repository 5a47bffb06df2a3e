// Unit and frequency conversions.
#include "core/convert/convert.hpp"

#include <utility>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/convert/weighting.hpp"

namespace tavren::py::handlers {
namespace {

// `a4` is an optional float: None (or omitted) means 440 Hz.
float a4_or_default(const Args& a, std::size_t i) { return a.has(i) ? a.f32(i) : kDefaultA4; }

PyObject* curve(const Args& a, Weighting kind) {
  return array1d(unlocked([&] { return tavren::weighting_curve(a.f32_1d(0), kind); }));
}

}  // namespace

PyObject* hz_to_mel(const Args& a) { return to_py(tavren::hz_to_mel(a.f32(0), a.flag(1))); }

PyObject* mel_to_hz(const Args& a) { return to_py(tavren::mel_to_hz(a.f32(0), a.flag(1))); }

PyObject* hz_to_midi(const Args& a) {
  return to_py(take(tavren::hz_to_midi(a.f32(0), a4_or_default(a, 1))));
}

PyObject* midi_to_hz(const Args& a) {
  return to_py(take(tavren::midi_to_hz(a.f32(0), a4_or_default(a, 1))));
}

PyObject* hz_to_octs(const Args& a) {
  return to_py(take(tavren::hz_to_octs(a.f32(0), a.f32(1), a.count(2), a4_or_default(a, 3))));
}

PyObject* octs_to_hz(const Args& a) {
  return to_py(take(tavren::octs_to_hz(a.f32(0), a.f32(1), a.count(2), a4_or_default(a, 3))));
}

PyObject* a4_to_tuning(const Args& a) {
  return to_py(take(tavren::a4_to_tuning(a.f32(0), a.count(1))));
}

PyObject* tuning_to_a4(const Args& a) {
  return to_py(take(tavren::tuning_to_a4(a.f32(0), a.count(1))));
}

PyObject* fft_frequencies(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::fft_frequencies(a.f32(0), a.count(1)); })));
}

PyObject* mel_frequencies(const Args& a) {
  return array1d(take(unlocked(
      [&] { return tavren::mel_frequencies(a.count(0), a.f32(1), a.f32(2), a.flag(3)); })));
}

PyObject* cqt_frequencies(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::cqt_frequencies(a.count(0), a.f32(1), a.count(2)); })));
}

PyObject* tempo_frequencies(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::tempo_frequencies(a.count(0), a.count(1), a.f32(2)); })));
}

PyObject* fourier_tempo_frequencies(const Args& a) {
  return array1d(take(unlocked(
      [&] { return tavren::fourier_tempo_frequencies(a.f32(0), a.count(1), a.count(2)); })));
}

PyObject* frames_to_samples(const Args& a) {
  return list(take(unlocked([&] { return tavren::frames_to_samples(a.counts(0), a.count(1)); })));
}

PyObject* frames_to_time(const Args& a) {
  return list(
      take(unlocked([&] { return tavren::frames_to_time(a.counts(0), a.f32(1), a.count(2)); })));
}

PyObject* samples_to_frames(const Args& a) {
  return list(take(unlocked([&] { return tavren::samples_to_frames(a.counts(0), a.count(1)); })));
}

PyObject* samples_to_time(const Args& a) {
  return list(take(unlocked([&] { return tavren::samples_to_time(a.counts(0), a.f32(1)); })));
}

PyObject* time_to_frames(const Args& a) {
  return list(
      take(unlocked([&] { return tavren::time_to_frames(a.floats(0), a.f32(1), a.count(2)); })));
}

PyObject* time_to_samples(const Args& a) {
  return list(take(unlocked([&] { return tavren::time_to_samples(a.floats(0), a.f32(1)); })));
}

PyObject* blocks_to_frames(const Args& a) {
  return list(take(
      unlocked([&] { return tavren::blocks_to_frames(a.counts(0), a.count(1), a.count(2)); })));
}

PyObject* blocks_to_samples(const Args& a) {
  return list(take(unlocked([&] { return tavren::blocks_to_samples(a.counts(0), a.count(1)); })));
}

PyObject* blocks_to_time(const Args& a) {
  return list(
      take(unlocked([&] { return tavren::blocks_to_time(a.counts(0), a.count(1), a.f32(2)); })));
}

PyObject* samples_like(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::samples_like(a.count(0), a.count(1)); })));
}

PyObject* times_like(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::times_like(a.count(0), a.f32(1), a.count(2)); })));
}

PyObject* a_weighting(const Args& a) { return curve(a, Weighting::A); }
PyObject* b_weighting(const Args& a) { return curve(a, Weighting::B); }
PyObject* c_weighting(const Args& a) { return curve(a, Weighting::C); }
PyObject* d_weighting(const Args& a) { return curve(a, Weighting::D); }
PyObject* z_weighting(const Args& a) { return curve(a, Weighting::Z); }

PyObject* frequency_weighting(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::frequency_weighting(a.f32_1d(0), a.str(1)); })));
}

PyObject* multi_frequency_weighting(const Args& a) {
  WeightingMatrix m =
      take(unlocked([&] { return tavren::multi_frequency_weighting(a.f32_1d(0), a.strs(1)); }));
  return array(std::move(m.values), {static_cast<npy_intp>(m.rows), static_cast<npy_intp>(m.cols)});
}

}  // namespace tavren::py::handlers
