// Meter: the metrogram of an onset envelope and the time signature it shows.
#include "beatgrid/meter.hpp"

#include <optional>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"

namespace tavren::py::handlers {

// (y, onset_envelope, sr, hop_length, win_length)
PyObject* metrogram(const Args& a) {
  const std::optional<FloatView> y =
      a.has(0) ? std::optional<FloatView>(a.f32_1d(0)) : std::nullopt;
  const std::optional<FloatView> env =
      a.has(1) ? std::optional<FloatView>(a.f32_1d(1)) : std::nullopt;
  return array(
      take(unlocked([&] { return tavren::metrogram(y, env, a.rate(2), a.count(3), a.count(4)); })));
}

// (metrogram)
PyObject* detect_time_signature(const Args& a) {
  TimeSignature ts = unlocked([&] { return tavren::detect_time_signature(a.f32_2d(0)); });
  Ref label(to_py(ts.label));
  Ref confidence(to_py(ts.confidence));
  return tuple({label.release(), confidence.release()});
}

}  // namespace tavren::py::handlers
