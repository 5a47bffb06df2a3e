// Analysis windows, centring and framing.
//
// All named windows are periodic (DFT-even): the period is the length N.
// Length 0 gives an empty window, length 1 the single value 1.0.
// Names (matched after lower-casing): hann/hanning, hamming, blackman,
// ones/boxcar/rectangular, triang/bartlett/triangular, tukey (alpha 0.5),
// kaiser (beta 14), gaussian (std 0.4 of half the length). Only tukey,
// kaiser and gaussian take a parameter.
// Errors: InvalidParameter `window` ("unknown window function: '{}'",
// "unknown parameterized window: '{}'", the name as passed), ShapeMismatch
// for explicit values of the wrong count.
// Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {

struct WindowSpec {
  enum class Type { Name, Values, Parameterized };
  Type type = Type::Name;
  std::string name;
  std::vector<float> values;
  float param = 0.0f;

  static WindowSpec named(std::string n) { return {Type::Name, std::move(n), {}, 0.0f}; }
  static WindowSpec of_values(std::vector<float> v) {
    return {Type::Values, {}, std::move(v), 0.0f};
  }
  static WindowSpec parameterized(std::string n, float p) {
    return {Type::Parameterized, std::move(n), {}, p};
  }
};

Result<std::vector<float>> get_window(const WindowSpec& spec, std::size_t n);

// The error get_window(spec, n) would give, found without building the
// window (n comes from a caller and may be huge; explicit values are
// compared by count).
Result<void> check_window(const WindowSpec& spec, std::size_t n);

// get_window(spec, win_length) centred in n_fft samples by pad_center. A
// win_length past n_fft fails with pad_center's error before the window is
// built (after the window errors, which come first as they would when
// building it).
Result<std::vector<float>> centred_window(const WindowSpec& spec, std::size_t win_length,
                                          std::size_t n_fft);

// a0 - a1 cos(2 pi i / D) [+ a2 cos(4 pi i / D)], D = N (periodic) or N - 1.
std::vector<float> general_cosine(std::size_t n, std::span<const float> a, bool periodic);
std::vector<float> kaiser(std::size_t n, float beta);
std::vector<float> tukey(std::size_t n, float alpha);
std::vector<float> gaussian(std::size_t n, float std);

// `size` zeros with `data` copied at offset (size - len) / 2.
// Errors: InvalidParameter `size` "target size {} < input length {}".
Result<std::vector<float>> pad_center(std::span<const float> data, std::size_t size);

// frame_length x n_frames matrix; column j = y[j*hop .. j*hop + frame_length).
// Errors: InvalidParameter `hop_length` / `frame_length` "must be > 0";
// InsufficientData when y is shorter than one frame; InvalidParameter
// `frame_length` when the matrix would exceed kMaxElements values.
Result<FloatMatrix> frame(FloatView y, std::size_t frame_length, std::size_t hop_length);

}  // namespace tavren
