// Audio input functions.
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"

namespace tavren::py::handlers {

PyObject* load(const Args& a) {
  auto sig = take(
      unlocked([&] { return tavren::load(a.path(0), a.rate(1), a.flag(2), a.f32(3), a.f32(4)); }));
  const std::uint32_t rate = sig.sample_rate;
  return tuple({array1d(std::move(sig.samples)), to_py(rate)});
}

PyObject* to_mono(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::to_mono(a.f32_2d(0)); })));
}

PyObject* resample(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::resample(a.f32_1d(0), a.rate(1), a.rate(2)); })));
}

PyObject* get_duration(const Args& a) {
  return to_py(take(unlocked([&] { return tavren::get_duration(a.path(0)); })));
}

PyObject* get_samplerate(const Args& a) {
  return to_py(take(unlocked([&] { return tavren::get_samplerate(a.path(0)); })));
}

}  // namespace tavren::py::handlers
