// Short-time Fourier transform and its inverse.
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren::py::handlers {
PyObject* stft(const Args& a) {
  const PadMode mode = take(parse_pad_mode(a.str(6)));
  check_short_time_length("n_fft", a.count(1));
  // The transform produces frame after frame; the (bins, frames) result is
  // that buffer seen column-major, so no transposition is needed.
  auto s = take(unlocked([&] {
    return tavren::stft_frames(a.f32_1d(0), a.count(1), a.optional_count(2), a.optional_count(3),
                               WindowSpec::named(a.str(4)), a.flag(5), mode);
  }));
  const auto bins = static_cast<npy_intp>(s.n_bins), frames = static_cast<npy_intp>(s.n_frames);
  constexpr npy_intp item = sizeof(cf32);
  return array_strided(std::move(s.data), bins, frames, item, bins * item);
}

PyObject* istft(const Args& a) {
  return array1d(take(unlocked([&] {
    return tavren::istft(a.c64_2d(0), a.optional_count(1), a.optional_count(2),
                         WindowSpec::named(a.str(3)), a.flag(4), a.optional_count(5));
  })));
}

}  // namespace tavren::py::handlers
