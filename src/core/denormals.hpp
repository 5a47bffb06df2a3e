// Flushing denormal floats to zero for a scope.
//
// Recursive filters (the K-weighting of the loudness meters) decay through
// the denormal range once the signal falls silent, where every float
// operation costs about a hundred cycles; a recurrence that rounds into a
// small limit cycle would stay there for the rest of the track (a minute of
// trailing silence filtered about 60 times slower). The values lost are below
// 1e-38 and cannot move a loudness reading.
//
// Thread-safety: the control register is per thread; the guard restores it
// on exit, so it never leaks into other work of the same thread.
#pragma once

#if defined(__SSE2__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace tavren {

// Flushes denormal operands and results to zero while alive.
class FlushDenormals {
 public:
  FlushDenormals(const FlushDenormals&) = delete;
  FlushDenormals& operator=(const FlushDenormals&) = delete;
#if defined(__SSE2__)
  FlushDenormals() : saved_(_mm_getcsr()) {
    _mm_setcsr(saved_ | _MM_FLUSH_ZERO_ON | _MM_DENORMALS_ZERO_ON);
  }
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#else
  FlushDenormals() = default;
#endif
};

}  // namespace tavren
