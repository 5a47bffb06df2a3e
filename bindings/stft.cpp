// Short-time Fourier transform and its inverse.
#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren::py::handlers {
namespace {

std::optional<std::size_t> optional_count(const Args& a, std::size_t i) {
  if (!a.has(i)) return std::nullopt;
  return static_cast<std::size_t>(a.count(i));
}

}  // namespace

PyObject* stft(const Args& a) {
  const PadMode mode = take(parse_pad_mode(a.str(6)));
  // The transform produces frame after frame; the (bins, frames) result is
  // that buffer seen column-major, so no transposition is needed.
  auto s = take(tavren::stft_frames(a.f32_1d(0), a.count(1), optional_count(a, 2),
                                    optional_count(a, 3), WindowSpec::named(a.str(4)),
                                    a.flag(5), mode));
  const auto bins = static_cast<npy_intp>(s.n_bins), frames = static_cast<npy_intp>(s.n_frames);
  constexpr npy_intp item = sizeof(cf32);
  return array_strided(std::move(s.data), bins, frames, item, bins * item);
}

PyObject* istft(const Args& a) {
  return array1d(take(tavren::istft(a.c64_2d(0), optional_count(a, 1), optional_count(a, 2),
                                    WindowSpec::named(a.str(3)), a.flag(4),
                                    optional_count(a, 5))));
}

}  // namespace tavren::py::handlers
