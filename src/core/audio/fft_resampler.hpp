// Synchronous FFT resampler for one channel (overlap-add).
//
// With g = gcd(orig, target), a = orig / g and b = target / g, every block of
// block_in() = k*a input frames maps to exactly block_out() = k*b output
// frames, where k = ceil(1024 / a), so blocks hold at least 1024 frames. Each
// block is zero-padded to 2*block_in(), transformed, multiplied by the
// spectrum of a Blackman-Harris windowed low-pass (at most block_in()+1 taps,
// so the linear convolution fits the padded block), cut or zero-extended to
// the 2*block_out() point output grid, transformed back and overlap-added.
//
// The low-pass depends on the direction. Raising the rate: a sinc whose
// passband ends at 95% of the input Nyquist. Lowering it: the top-band power
// response of the half-band decimator (half_band.hpp) that halves a rate, so
// a recording reaches a target rate with the same spectrum whether it was
// stored at twice that rate (decimated) or at any other rate (this path):
// flat to about 8.5 kHz at a 22050 Hz target, -1.4 dB at 10 kHz, -3 dB at the
// new Nyquist, nothing above it.
//
// The filter is centred on delay()*a/b input frames, so dropping the first
// delay() output frames puts output frame k at input time k*a/b exactly.
//
// Plans are made under fftw_planner_mutex() and run on this object's own
// buffers, so processing takes no lock. Filter designs are kept per rate pair
// for the process (behind a short lock taken only while creating), so a
// resampler per file costs no design after the first. One object serves one
// thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/error.hpp"
#include "core/view.hpp"

struct fftwf_plan_s;

namespace tavren {

class FftResampler {
 public:
  // Fails with Fft "resampler init: ..." for a zero rate, for FFT sizes beyond
  // what this resampler supports, or when a plan or buffer cannot be made.
  static Result<std::unique_ptr<FftResampler>> create(std::uint32_t orig_sr,
                                                      std::uint32_t target_sr);
  ~FftResampler();
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;

  std::uint32_t orig_sr() const { return orig_sr_; }
  std::uint32_t target_sr() const { return target_sr_; }
  std::size_t block_in() const { return block_in_; }
  std::size_t block_out() const { return block_out_; }
  // Output frames to drop at the start of a stream (the filter's group delay).
  std::size_t delay() const { return delay_; }

  // Forgets the overlap carried from earlier blocks (start of a new stream).
  void reset();

  // Consumes one block of input and writes the block_out() output frames that
  // are complete after it. `in` may be shorter than block_in() (the end of a
  // stream, or empty while flushing); the rest of the block reads as zeros.
  // Fails with Fft "resampler input buffer: ..." when `in` is longer than a
  // block or `out` does not hold exactly block_out() frames.
  Result<void> process(FloatView in, std::span<float> out);

 private:
  FftResampler() = default;
  Result<void> init();

  std::uint32_t orig_sr_ = 0;
  std::uint32_t target_sr_ = 0;
  std::size_t block_in_ = 0;   // L: input frames per block
  std::size_t block_out_ = 0;  // M: output frames per block
  std::size_t delay_ = 0;      // D, in output frames
  std::size_t bins_ = 0;       // bins carried from input to output: min(L, M) + 1

  float* time_in_ = nullptr;    // 2L real: the block, then L zeros
  float* spectrum_ = nullptr;   // max(L, M) + 1 complex, interleaved
  float* time_out_ = nullptr;   // 2M real: one transformed-back block
  float* filter_ = nullptr;     // bins_ complex, interleaved, scaled filter spectrum
  float* tail_ = nullptr;       // M real: second half of the previous block
  fftwf_plan_s* forward_ = nullptr;   // r2c of size 2L
  fftwf_plan_s* backward_ = nullptr;  // c2r of size 2M
};

}  // namespace tavren
