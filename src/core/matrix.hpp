// Dense row-major matrices owned by a std::vector, so results move into
// NumPy without a copy. Eigen maps give products and block views where the
// math needs them.
#pragma once

#include <Eigen/Dense>
#include <complex>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/block_cache.hpp"
#include "core/view.hpp"

namespace tavren {

// An allocator whose resize() leaves elements uninitialised: large outputs
// that are filled completely (often by several threads) skip a serial
// zeroing pass, and each page is first touched by the thread that fills it.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  // Large buffers come from the block cache, which maps them directly and
  // can hand over the storage of an array Python has dropped.
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) >= block_cache::kMinBytes)
      return static_cast<T*>(block_cache::acquire(n * sizeof(T)));
    return std::allocator<T>::allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) >= block_cache::kMinBytes)
      block_cache::release(p, n * sizeof(T));
    else
      std::allocator<T>::deallocate(p, n);
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
      // Plain data (floats, std::complex<float>) is left as allocated:
      // std::complex's default constructor would zero it.
      if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>))
        ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  }
};

template <class T>
using Buffer = std::vector<T, UninitAllocator<T>>;

template <class T>
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  Buffer<T> data;  // row-major: element (r, c) at r * cols + c

  Matrix() = default;
  // Zero-filled. A shape whose element count overflows throws bad_alloc;
  // callers check user-controlled shapes before they get here.
  Matrix(std::size_t r, std::size_t c) : rows(r), cols(c), data(checked_count(r, c), T{}) {}

  // Storage for a writer that fills every element itself.
  static Matrix uninitialized(std::size_t r, std::size_t c) {
    Matrix m;
    m.rows = r;
    m.cols = c;
    m.data.resize(checked_count(r, c));
    return m;
  }

  T& operator()(std::size_t r, std::size_t c) { return data[r * cols + c]; }
  const T& operator()(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  T* row(std::size_t r) { return data.data() + r * cols; }
  const T* row(std::size_t r) const { return data.data() + r * cols; }

  View2D<T> view() const {
    return View2D<T>{data.data(), rows, cols, static_cast<std::ptrdiff_t>(cols), 1};
  }

  using EigenType = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  Eigen::Map<EigenType> eigen() {
    return Eigen::Map<EigenType>(data.data(), Eigen::Index(rows), Eigen::Index(cols));
  }
  Eigen::Map<const EigenType> eigen() const {
    return Eigen::Map<const EigenType>(data.data(), Eigen::Index(rows), Eigen::Index(cols));
  }

  static std::size_t checked_count(std::size_t r, std::size_t c) {
    std::size_t n;
    if (__builtin_mul_overflow(r, c, &n) || n > std::numeric_limits<std::ptrdiff_t>::max() / sizeof(T))
      throw std::bad_alloc();
    return n;
  }
};

using FloatMatrix = Matrix<float>;
using ComplexMatrix = Matrix<std::complex<float>>;

}  // namespace tavren
