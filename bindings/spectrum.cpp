// Spectrogram transforms: decibel scaling, magnitude/phase, time stretching,
// phase reconstruction, normalisation, weighting and harmonic lookups.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/fft/window.hpp"
#include "core/spectrum/griffinlim.hpp"
#include "core/spectrum/transforms.hpp"

namespace tavren::py::handlers {
// Clipping is on exactly when top_db > 0: zero, negative and NaN turn it off.
PyObject* power_to_db(const Args& a) {
  const float top_db = a.f32(3);
  return array(take(unlocked([&] {
    return tavren::power_to_db(a.f32_2d(0), top_db > 0.0f, a.f32(1), a.f32(2), top_db);
  })));
}

PyObject* amplitude_to_db(const Args& a) {
  const float top_db = a.f32(3);
  return array(take(unlocked([&] {
    return tavren::amplitude_to_db(a.f32_2d(0), top_db > 0.0f, a.f32(1), a.f32(2), top_db);
  })));
}

PyObject* db_to_power(const Args& a) {
  return array(unlocked([&] { return tavren::db_to_power(a.f32_2d(0), a.f32(1)); }));
}

PyObject* db_to_amplitude(const Args& a) {
  return array(unlocked([&] { return tavren::db_to_amplitude(a.f32_2d(0), a.f32(1)); }));
}

PyObject* magphase(const Args& a) {
  auto [mag, phase] = unlocked([&] { return tavren::magphase(a.c64_2d(0), a.f32(1)); });
  // Both arrays are owned before the tuple takes them, so a failure of the
  // second cannot leak the first.
  Ref m(array(std::move(mag)));
  Ref p(array(std::move(phase)));
  return tuple({m.release(), p.release()});
}

PyObject* phase_vocoder(const Args& a) {
  return array(take(
      unlocked([&] { return tavren::phase_vocoder(a.c64_2d(0), a.f32(1), a.optional_count(2)); })));
}

PyObject* pcen(const Args& a) {
  return array(take(unlocked([&] {
    return tavren::pcen(a.f32_2d(0), a.f32(1), a.count(2), a.f32(3), a.f32(4), a.f32(5), a.f32(6),
                        a.f32(7));
  })));
}

PyObject* perceptual_weighting(const Args& a) {
  return array(take(
      unlocked([&] { return tavren::perceptual_weighting(a.f32_2d(0), a.f32_1d(1), a.str(2)); })));
}

PyObject* griffinlim(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::griffinlim(a.f32_2d(0), a.count(1), a.optional_count(2), a.optional_count(3),
                              WindowSpec::named(a.str(4)));
  })));
}

PyObject* salience(const Args& a) {
  const std::span<const float> weights =
      a.has(3) ? std::span<const float>(a.floats(3)) : std::span<const float>();
  return array(take(unlocked(
      [&] { return tavren::salience(a.f32_2d(0), a.f32_1d(1), a.counts(2), weights, a.f32(4)); })));
}

PyObject* interp_harmonics(const Args& a) {
  return array(take(unlocked(
      [&] { return tavren::interp_harmonics(a.f32_2d(0), a.f32_1d(1), a.floats(2), a.f32(3)); })));
}

PyObject* f0_harmonics(const Args& a) {
  return array(take(unlocked([&] {
    return tavren::f0_harmonics(a.f32_2d(0), a.f32_1d(1), a.f32_1d(2), a.floats(3), a.f32(4));
  })));
}

}  // namespace tavren::py::handlers
