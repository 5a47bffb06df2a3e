// Sample-rate conversion of one channel.
//
// resample(y, orig_sr, target_sr):
//  - equal rates: a copy of y;
//  - orig_sr == 2 * target_sr: decimation by two with a fixed 17-tap
//    half-band filter, floor(n/2) samples out;
//  - otherwise: an FFT-based synchronous resampler (overlap-add, fixed input
//    chunk of 1024 frames, Blackman-Harris windowed low-pass which, when the
//    rate is lowered, gives the top band the power the half-band decimator
//    leaves there), its delay skipped, the output cut to exactly
//    ceil(n * target_sr / orig_sr) samples.
// Errors: Fft "resampler init: ..." for a zero rate or a failed plan,
// Fft "resample: ..." when processing fails.
// Thread-safety: reentrant; FFTW planning is serialised process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

Result<std::vector<float>> resample(FloatView y, std::uint32_t orig_sr, std::uint32_t target_sr);

class FftResampler;

// resample() of a signal that arrives in pieces: the concatenated output of
// push() calls and finish() equals resample() of the concatenated input,
// sample for sample, and each output sample is given as soon as the input
// it depends on is there. Memory stays bounded by the filter's reach, not
// the signal's length.
// Thread-safety: one object serves one thread at a time.
class StreamResampler {
 public:
  // Errors: those of creating the FFT resampler (other ratios than 1 and 2).
  static Result<std::unique_ptr<StreamResampler>> create(std::uint32_t orig_sr,
                                                         std::uint32_t target_sr);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Takes the next input samples; appends the outputs they complete to `out`.
  Result<void> push(FloatView in, std::vector<float>& out);
  // Ends the input; appends the remaining outputs to `out`.
  Result<void> finish(std::vector<float>& out);

 private:
  StreamResampler() = default;
  Result<void> run_fft_block(FloatView in, std::vector<float>& out);

  std::uint32_t orig_sr_ = 0, target_sr_ = 0;
  std::uint64_t received_ = 0;   // input samples so far
  std::uint64_t emitted_ = 0;    // output samples so far
  std::vector<float> held_;      // inputs not yet used up
  std::uint64_t held_base_ = 0;  // input index of held_[0]
  std::unique_ptr<FftResampler> fft_;
  std::uint64_t produced_ = 0;  // FFT resampler stream frames so far
  std::vector<float> block_;
};

}  // namespace tavren
