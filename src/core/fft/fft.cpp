// Per-thread FFTW plan cache and the real transforms.
#include "core/fft/fft.hpp"

#include <fftw3.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "core/fft/fftw_planner.hpp"

namespace tavren {
namespace {

// One FFTW plan of a length and direction. Plans are created on the cache's
// aligned scratch arrays and executed with FFTW's new-array interface, so the
// same plan serves any aligned buffers.
struct Plan {
  fftwf_plan plan = nullptr;
  std::size_t n = 0;
  ~Plan() {
    if (plan) {
      std::lock_guard<std::mutex> lock(fftw_planner_mutex());
      fftwf_destroy_plan(plan);
    }
  }
};

// Scratch aligned for FFTW's SIMD code. Allocated with the C++ allocator
// rather than fftwf_malloc, which FFTW does not promise to be thread-safe.
template <class T>
struct AlignedBuffer {
  static constexpr std::align_val_t kAlign{64};
  T* data = nullptr;
  std::size_t size = 0;
  ~AlignedBuffer() { ::operator delete(data, kAlign); }
  // Grows to at least n elements (new elements zero); never shrinks.
  T* reserve(std::size_t n) {
    if (n > size) {
      T* fresh = static_cast<T*>(::operator new(n * sizeof(T), kAlign));
      std::fill(fresh, fresh + n, T{});
      ::operator delete(data, kAlign);
      data = fresh;
      size = n;
    }
    return data;
  }
};

class FftCache {
 public:
  // The plan of length n in one direction; memoised for the thread's life.
  const Plan* plan(std::size_t n, bool forward) {
    std::shared_ptr<Plan>& last = forward ? last_forward_ : last_inverse_;
    if (last && last->n == n) return last.get();
    auto& memo = forward ? forward_plans_ : inverse_plans_;
    auto it = memo.find(n);
    if (it == memo.end()) {
      auto p = std::make_shared<Plan>();
      p->n = n;
      float* r = real_.reserve(n);
      auto* c = reinterpret_cast<fftwf_complex*>(complex_.reserve(n / 2 + 1));
      {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        const int len = static_cast<int>(n);
        p->plan = forward ? fftwf_plan_dft_r2c_1d(len, r, c, FFTW_ESTIMATE)
                          : fftwf_plan_dft_c2r_1d(len, c, r, FFTW_ESTIMATE);
      }
      if (!p->plan) return nullptr;
      it = memo.emplace(n, std::move(p)).first;
    }
    last = it->second;
    return last.get();
  }

  AlignedBuffer<float> real_;
  AlignedBuffer<cf32> complex_;

 private:
  std::unordered_map<std::size_t, std::shared_ptr<Plan>> forward_plans_;
  std::unordered_map<std::size_t, std::shared_ptr<Plan>> inverse_plans_;
  std::shared_ptr<Plan> last_forward_;
  std::shared_ptr<Plan> last_inverse_;
};

thread_local FftCache FFT_CACHE;

bool fftw_aligned(const void* p) {
  return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

}  // namespace

Result<void> check_fft_length(const char* param, std::uint64_t n) {
  if (n == 0) return fail(TavrenError::invalid_parameter(param, "must be > 0"));
  if (n > kMaxFftLength) {
    return fail(TavrenError::invalid_parameter(param, "too large: " + std::to_string(n) +
                                                          ", the FFT length limit is " +
                                                          std::to_string(kMaxFftLength)));
  }
  return {};
}

Result<void> rfft(std::span<float> input, std::span<cf32> output) {
  const std::size_t n = input.size();
  if (output.size() != n / 2 + 1)
    return fail(
        TavrenError::shape_mismatch(std::to_string(n / 2 + 1), std::to_string(output.size())));
  if (n == 0) {
    output[0] = cf32(0.0f, 0.0f);
    return {};
  }
  if (n > kMaxFftLength)
    return fail(TavrenError::fft("transform length " + std::to_string(n) + " is too large"));
  FftCache& cache = FFT_CACHE;
  const Plan* p = cache.plan(n, true);
  if (!p)
    return fail(
        TavrenError::fft("could not plan a forward transform of length " + std::to_string(n)));
  if (fftw_aligned(input.data()) && fftw_aligned(output.data())) {
    fftwf_execute_dft_r2c(p->plan, input.data(), reinterpret_cast<fftwf_complex*>(output.data()));
    return {};
  }
  float* r = cache.real_.reserve(n);
  cf32* c = cache.complex_.reserve(n / 2 + 1);
  std::copy(input.begin(), input.end(), r);
  fftwf_execute_dft_r2c(p->plan, r, reinterpret_cast<fftwf_complex*>(c));
  std::copy(c, c + output.size(), output.begin());
  return {};
}

Result<std::vector<cf32>> rfft_alloc(std::span<float> input) {
  std::vector<cf32> out(input.size() / 2 + 1);
  auto r = rfft(input, out);
  if (!r) return fail(std::move(r.error()));
  return out;
}

Result<void> irfft(std::span<cf32> input, std::span<float> output) {
  const std::size_t n = output.size();
  if (input.size() != n / 2 + 1)
    return fail(
        TavrenError::shape_mismatch(std::to_string(n / 2 + 1), std::to_string(input.size())));
  const bool first_bad = input[0].imag() != 0.0f;
  const bool last_bad = n % 2 == 0 && n > 0 && input[n / 2].imag() != 0.0f;
  if (first_bad && last_bad)
    return fail(TavrenError::fft("Imaginary parts of both first and last values were non-zero."));
  if (first_bad) return fail(TavrenError::fft("Imaginary part of first value was non-zero."));
  if (last_bad) return fail(TavrenError::fft("Imaginary part of last value was non-zero."));
  if (n == 0) return {};
  if (n > kMaxFftLength)
    return fail(TavrenError::fft("transform length " + std::to_string(n) + " is too large"));
  FftCache& cache = FFT_CACHE;
  const Plan* p = cache.plan(n, false);
  if (!p)
    return fail(
        TavrenError::fft("could not plan an inverse transform of length " + std::to_string(n)));
  // The complex-to-real transform overwrites its input; callers hand over
  // working space, but copying keeps the caller's odd-aligned buffers intact.
  if (fftw_aligned(input.data()) && fftw_aligned(output.data())) {
    fftwf_execute_dft_c2r(p->plan, reinterpret_cast<fftwf_complex*>(input.data()), output.data());
    return {};
  }
  float* r = cache.real_.reserve(n);
  cf32* c = cache.complex_.reserve(n / 2 + 1);
  std::copy(input.begin(), input.end(), c);
  fftwf_execute_dft_c2r(p->plan, reinterpret_cast<fftwf_complex*>(c), r);
  std::copy(r, r + n, output.begin());
  return {};
}

}  // namespace tavren
