// Filterbanks and spectral features.
#include <optional>

#include "bindings/errors.hpp"
#include "bindings/handlers.hpp"
#include "bindings/result.hpp"
#include "core/limits.hpp"
#include "feature/spectral/spectral.hpp"
#include "filters/mel.hpp"

namespace tavren::py::handlers {
namespace {

// Every feature takes y (0) and S (1) first; None leaves them out.
std::optional<FloatView> signal(const Args& a) {
  return a.has(0) ? std::optional<FloatView>(a.f32_1d(0)) : std::nullopt;
}

std::optional<FloatView2D> spectrum(const Args& a) {
  return a.has(1) ? std::optional<FloatView2D>(a.f32_2d(1)) : std::nullopt;
}

// The transform length of a feature computed from y (S absent), refused
// when no short-time analysis uses it, after the rate (sr, 2), which each
// feature checks first.
void check_signal_n_fft(const Args& a, std::size_t n_fft) {
  if (a.has(0) && !a.has(1) && check_positive("sr", a.f32(2)))
    check_short_time_length("n_fft", a.count(n_fft));
}

}  // namespace

PyObject* melspectrogram(const Args& a) {
  check_signal_n_fft(a, 3);
  return array(take(unlocked([&] {
    return tavren::melspectrogram(signal(a), spectrum(a), a.f32(2), a.count(3), a.count(4),
                                  a.count(5), a.f32(6), a.f32(7), a.f32(8));
  })));
}

PyObject* mfcc(const Args& a) {
  check_signal_n_fft(a, 4);
  return array(take(unlocked([&] {
    return tavren::mfcc(signal(a), spectrum(a), a.f32(2), a.count(3), a.count(4), a.count(5),
                        a.count(6), a.f32(7), a.f32(8));
  })));
}

PyObject* chroma_stft(const Args& a) {
  check_signal_n_fft(a, 3);
  return array(take(unlocked([&] {
    return tavren::chroma_stft(signal(a), spectrum(a), a.f32(2), a.count(3), a.count(4), a.count(5),
                               a.f32(6));
  })));
}

PyObject* spectral_centroid(const Args& a) {
  check_signal_n_fft(a, 3);
  return array(take(unlocked([&] {
    return tavren::spectral_centroid(signal(a), spectrum(a), a.f32(2), a.count(3), a.count(4));
  })));
}

PyObject* rms(const Args& a) {
  return array(
      take(unlocked([&] { return tavren::rms(signal(a), spectrum(a), a.count(2), a.count(3)); })));
}

PyObject* mel(const Args& a) {
  return array(take(unlocked([&] {
    return tavren::mel_filterbank(a.f32(0), a.count(1), a.count(2), a.f32(3), a.f32(4), a.flag(5),
                                  a.str(6));
  })));
}

}  // namespace tavren::py::handlers
