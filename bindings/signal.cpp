// Block streaming and the small signal tools: test-signal generators, mu-law
// companding, linear prediction and zero crossings.
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/audio/stream.hpp"
#include "core/signal/generators.hpp"
#include "core/signal/lpc.hpp"
#include "core/signal/mu_law.hpp"
#include "core/signal/zero_crossings.hpp"

namespace tavren::py::handlers {

// (path, block_length, frame_length, hop_length, target_sr, mono)
PyObject* stream_with_resample(const Args& a) {
  BlockList blocks = take(unlocked([&] {
    return tavren::stream_with_resample(a.path(0), a.count(1), a.count(2), a.count(3), a.rate(4),
                                        a.flag(5));
  }));
  Ref l(check(PyList_New(static_cast<Py_ssize_t>(blocks.size()))));
  for (std::size_t i = 0; i < blocks.size(); ++i)
    PyList_SetItem(l.get(), static_cast<Py_ssize_t>(i), array1d(std::move(blocks[i])));  // steals
  return l.release();
}

// (frequency, sr, length)
PyObject* tone(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::tone(a.f32(0), a.rate(1), a.count(2)); })));
}

// (fmin, fmax, sr, length)
PyObject* chirp(const Args& a) {
  return array1d(
      take(unlocked([&] { return tavren::chirp(a.f32(0), a.f32(1), a.rate(2), a.count(3)); })));
}

// (times, sr, length, click_freq, click_duration)
PyObject* clicks(const Args& a) {
  return array1d(take(unlocked(
      [&] { return tavren::clicks(a.floats(0), a.rate(1), a.count(2), a.f32(3), a.f32(4)); })));
}

// (x, mu)
PyObject* mu_compress(const Args& a) {
  return array1d(unlocked([&] { return tavren::mu_compress(a.f32_1d(0), a.f32(1)); }));
}

// (y, mu)
PyObject* mu_expand(const Args& a) {
  return array1d(unlocked([&] { return tavren::mu_expand(a.f32_1d(0), a.f32(1)); }));
}

// (y, order)
PyObject* lpc(const Args& a) {
  return array1d(take(unlocked([&] { return tavren::lpc(a.f32_1d(0), a.count(1)); })));
}

// (y, threshold)
PyObject* zero_crossings(const Args& a) {
  return array1d(unlocked([&] { return tavren::zero_crossings(a.f32_1d(0), a.f32(1)); }));
}

}  // namespace tavren::py::handlers
