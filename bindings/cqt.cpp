// Constant-Q and variable-Q transforms, their inverse and Griffin-Lim
// reconstruction from constant-Q magnitudes.
#include <cmath>
#include <optional>
#include <utility>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/cqt/icqt.hpp"
#include "core/cqt/vqt.hpp"

namespace tavren::py::handlers {
namespace {

// `fmin`: a float, or None for the default.
std::optional<float> fmin_arg(const Args& a, std::size_t i) {
  return a.has(i) ? std::optional<float>(a.f32(i)) : std::nullopt;
}

// The forward transform with the parameters every cqt variant shares:
// (y, sr, hop_length, fmin, n_bins, bins_per_octave, filter_scale).
Result<ComplexMatrix> forward(const Args& a, float gamma) {
  return tavren::vqt(a.f32_1d(0), a.rate(1), a.count(2), fmin_arg(a, 3), a.count(4), a.count(5),
                     a.f32(6), gamma);
}

}  // namespace

PyObject* cqt(const Args& a) {
  return array(take(unlocked([&] { return forward(a, 0.0f); })));
}

PyObject* vqt(const Args& a) {
  return array(take(unlocked([&] { return forward(a, a.f32(7)); })));
}

// The same transform as cqt.
PyObject* hybrid_cqt(const Args& a) {
  return array(take(unlocked([&] { return forward(a, 0.0f); })));
}

PyObject* pseudo_cqt(const Args& a) {
  return array(take(unlocked([&]() -> Result<FloatMatrix> {
    auto c = forward(a, 0.0f);
    if (!c) return fail(std::move(c.error()));
    auto mag = FloatMatrix::uninitialized(c->rows, c->cols);
    for (std::size_t i = 0; i < c->data.size(); ++i)
      mag.data[i] = std::hypot(c->data[i].real(), c->data[i].imag());
    return mag;
  })));
}

PyObject* icqt(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::icqt(a.c64_2d(0), a.rate(1), a.count(2), fmin_arg(a, 3), a.count(4), a.f32(5));
  })));
}

PyObject* griffinlim_cqt(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::griffinlim_cqt(a.f32_2d(0), a.rate(1), a.count(2), fmin_arg(a, 3), a.count(4),
                                  a.count(5));
  })));
}

}  // namespace tavren::py::handlers
