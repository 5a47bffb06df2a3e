// Read-only strided views over caller memory.
//
// Inputs arrive as views (pointer, extent, stride in elements), so a NumPy
// array of any layout is read in place without a copy. A view never owns its
// memory: the caller keeps the storage alive for the duration of the call.
#pragma once

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tavren {

template <class T>
struct View1D {
  const T* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 1;  // in elements

  View1D() = default;
  View1D(const T* d, std::size_t n, std::ptrdiff_t s = 1) : data(d), size(n), stride(s) {}
  template <class Alloc>
  View1D(const std::vector<T, Alloc>& v) : data(v.data()), size(v.size()), stride(1) {}

  const T& operator[](std::size_t i) const { return data[static_cast<std::ptrdiff_t>(i) * stride]; }
  bool empty() const { return size == 0; }
  bool contiguous() const { return stride == 1 || size <= 1; }
  std::vector<T> to_vector() const {
    std::vector<T> out(size);
    if (contiguous()) {
      for (std::size_t i = 0; i < size; ++i) out[i] = data[i];
    } else {
      for (std::size_t i = 0; i < size; ++i) out[i] = (*this)[i];
    }
    return out;
  }
};

// Two-dimensional view: element (r, c) is at data[r*row_stride + c*col_stride].
template <class T>
struct View2D {
  const T* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;  // in elements
  std::ptrdiff_t col_stride = 1;  // in elements

  const T& operator()(std::size_t r, std::size_t c) const {
    return data[static_cast<std::ptrdiff_t>(r) * row_stride +
                static_cast<std::ptrdiff_t>(c) * col_stride];
  }
  View1D<T> row(std::size_t r) const {
    return View1D<T>(data + static_cast<std::ptrdiff_t>(r) * row_stride, cols, col_stride);
  }
  View1D<T> col(std::size_t c) const {
    return View1D<T>(data + static_cast<std::ptrdiff_t>(c) * col_stride, rows, row_stride);
  }
};

using FloatView = View1D<float>;

// Index of the first value of y whose bit pattern satisfies `bad` (a test
// on std::uint32_t), or y.size when none does. Contiguous input is tested a
// block at a time (integer code that vectorises, unlike ordered float
// compares), and only a block that holds a bad value is rescanned.
template <class BadBits>
std::size_t first_bits_where(FloatView y, BadBits bad) {
  if (!y.contiguous()) {
    for (std::size_t i = 0; i < y.size; ++i)
      if (bad(std::bit_cast<std::uint32_t>(y[i]))) return i;
    return y.size;
  }
  constexpr std::size_t kBlock = 1024;
  for (std::size_t b = 0; b < y.size; b += kBlock) {
    const std::size_t e = b + kBlock < y.size ? b + kBlock : y.size;
    std::uint32_t any = 0;
    for (std::size_t i = b; i < e; ++i) {
      std::uint32_t bits;
      std::memcpy(&bits, y.data + i, sizeof bits);
      any |= static_cast<std::uint32_t>(bad(bits));
    }
    if (any)
      for (std::size_t i = b; i < e; ++i)
        if (bad(std::bit_cast<std::uint32_t>(y.data[i]))) return i;
  }
  return y.size;
}

// Index of the first NaN or infinite value of y, or y.size when all are
// finite: a value is non-finite exactly when its exponent bits are all set.
inline std::size_t first_non_finite(FloatView y) {
  constexpr std::uint32_t kExponent = 0x7f800000u;
  return first_bits_where(y, [](std::uint32_t v) { return (v & kExponent) == kExponent; });
}
using FloatView2D = View2D<float>;
using ComplexView2D = View2D<std::complex<float>>;

}  // namespace tavren
