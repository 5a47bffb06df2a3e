#include "core/audio/fft_resampler.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/half_band.hpp"
#include "core/fft/fftw_planner.hpp"

namespace tavren {
namespace {

// Frames per input chunk; a block holds the smallest whole number of rate
// periods (a input frames) that covers one chunk.
constexpr std::uint64_t kChunkFrames = 1024;

// Largest transform either side may use. Real rate pairs stay far below this
// (coprime 192000/44101 needs 384000 points); beyond it the buffers alone
// would take gigabytes, so such pairs are refused at construction.
constexpr std::uint64_t kMaxFftSize = std::uint64_t{1} << 26;

// The passband ends this fraction of the way to the lower of the two Nyquist
// frequencies; the rest is room for the window's transition band.
constexpr double kCutoffFraction = 0.95;

// When lowering the rate, the response falls to zero over this last
// fraction of the band below the new Nyquist (110 Hz at a 22050 Hz target).
constexpr double kTaperFraction = 0.01;

// 4-term Blackman-Harris window (about -92 dB side lobes) at x in [0, 1].
double blackman_harris(double x) {
  constexpr double a0 = 0.35875, a1 = 0.48829, a2 = 0.14128, a3 = 0.01168;
  const double p = 2.0 * std::numbers::pi * x;
  return a0 - a1 * std::cos(p) + a2 * std::cos(2.0 * p) - a3 * std::cos(3.0 * p);
}

// Windowed sinc with its passband ending kCutoffFraction of the way to the
// lower Nyquist: taps[n] for n in [0, L], centred on `centre` input frames,
// zero beyond `centre` on either side.
std::vector<double> sinc_taps(std::size_t L, double centre, std::uint32_t orig_sr,
                              std::uint32_t target_sr) {
  const double a = orig_sr, b = target_sr;
  const double cutoff = kCutoffFraction * 0.5 * std::min(a, b) / a;  // cycles per input frame
  std::vector<double> taps(L + 1, 0.0);
  for (std::size_t n = 0; n <= L; ++n) {
    const double t = static_cast<double>(n) - centre;
    if (std::abs(t) > centre) continue;
    const double sinc = t == 0.0 ? 2.0 * cutoff
                                 : std::sin(2.0 * std::numbers::pi * cutoff * t) /
                                       (std::numbers::pi * t);
    taps[n] = sinc * blackman_harris((t + centre) / (2.0 * centre));
  }
  return taps;
}

// Low-pass for lowering the rate whose gain at every frequency below the
// new Nyquist T/2 is the power the half-band decimator leaves there: the
// decimator passes f with gain H(f) and folds T - f onto it with gain
// H(T - f), so a signal of locally even spectrum keeps H(f)^2 + H(T - f)^2
// of its power at f. Matching that power (and cutting everything above T/2,
// where the decimator's folding has no counterpart here) makes a recording
// stored at 48 or 96 kHz reach the target with the top band a recording at
// twice the target rate reaches it with; a plain brick-wall filter would
// drop the last kilohertz the decimator keeps.
//
// The taps sample the inverse transform of that response on a grid fine
// enough that its period (8L frames) lies far outside the window, then take
// the Blackman-Harris window over [0, 2 * centre] as the sinc design does.
std::vector<double> half_band_like_taps(std::size_t L, double centre, std::uint32_t orig_sr,
                                        std::uint32_t target_sr) {
  const double a = orig_sr, b = target_sr;
  const double cutoff = 0.5 * b / a;  // the new Nyquist, cycles per input frame
  const auto intervals = static_cast<std::size_t>(std::ceil(8.0 * static_cast<double>(L) * cutoff));
  const double step = cutoff / static_cast<double>(intervals);
  // The response at k * step (f = k * step * a Hz, the decimator's angle
  // pi * f / (T/2) / 2 = pi * k * step * a / b), from the Nyquist down to the
  // highest frequency where it still reaches unity; below that the
  // decimator's small passband ripple (+-0.03 dB) is not copied: flat there.
  std::vector<double> weight(intervals + 1, 1.0);
  std::size_t flat = intervals;
  for (; flat > 0; --flat) {
    const double omega = std::numbers::pi * static_cast<double>(flat) * step * a / b;
    const double here = half_band_gain(omega), folded = half_band_gain(std::numbers::pi - omega);
    const double gain = std::sqrt(here * here + folded * folded);
    if (gain >= 1.0) break;
    weight[flat] = gain;
  }
  // The last kTaperFraction below the new Nyquist falls to zero on a raised
  // cosine: a step there would leak past the Nyquist through the window's
  // main lobe and fold back, and the output grid cannot hold a tone exactly
  // at its Nyquist.
  const double taper_from = (1.0 - kTaperFraction) * static_cast<double>(intervals);
  for (std::size_t k = flat; k <= intervals; ++k) {
    const double x = (static_cast<double>(k) - taper_from) / (intervals - taper_from);
    if (x > 0.0) weight[k] *= 0.5 + 0.5 * std::cos(std::numbers::pi * std::min(x, 1.0));
  }
  weight[flat] = 0.5;  // trapezoid end weights of [flat, intervals]
  weight[intervals] *= 0.5;
  // The flat part [0, f1] integrates in closed form (a sinc); the rest is
  // the trapezoid sum of weight[k] cos(k theta), k in [flat, intervals],
  // theta = 2 pi step t: cos(flat theta) C - sin(flat theta) S with
  // C + iS = sum_j weight[flat + j] e^{i j theta}, both from one Clenshaw
  // recurrence run for every tap at once (the inner loop runs across taps,
  // so it vectorises, and no cosine is evaluated per term).
  const double f1 = static_cast<double>(flat) * step;
  std::vector<double> two_cos(L + 1), b1(L + 1, 0.0), b2(L + 1, 0.0);
  for (std::size_t n = 0; n <= L; ++n)
    two_cos[n] = 2.0 * std::cos(2.0 * std::numbers::pi * step * (static_cast<double>(n) - centre));
  for (std::size_t k = intervals; k > flat; --k) {
    const double w = weight[k];
    for (std::size_t n = 0; n <= L; ++n) {
      const double b0 = w + two_cos[n] * b1[n] - b2[n];
      b2[n] = b1[n];
      b1[n] = b0;
    }
  }
  std::vector<double> taps(L + 1, 0.0);
  for (std::size_t n = 0; n <= L; ++n) {
    const double t = static_cast<double>(n) - centre;
    if (std::abs(t) > centre) continue;
    const double theta = 2.0 * std::numbers::pi * step * t;
    const double c = weight[flat] + 0.5 * two_cos[n] * b1[n] - b2[n];
    const double s = b1[n] * std::sin(theta);
    const double top = std::cos(static_cast<double>(flat) * theta) * c -
                       std::sin(static_cast<double>(flat) * theta) * s;
    const double flat_part = t == 0.0 ? f1 / step
                                      : std::sin(2.0 * std::numbers::pi * f1 * t) /
                                            (2.0 * std::numbers::pi * t * step);
    taps[n] = (flat_part + top) * blackman_harris((t + centre) / (2.0 * centre));
  }
  return taps;
}

// Designing a low-pass costs far more than the rest of making a resampler,
// and every file of another rate makes one, so the filter spectra of the
// last few rate pairs are kept for the whole process. Designs run outside
// the lock; two threads designing the same pair at once both store it.
class FilterCache {
 public:
  std::shared_ptr<const std::vector<float>> find(std::uint32_t orig, std::uint32_t target) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Entry& e : entries_)
      if (e.orig == orig && e.target == target) return e.spectrum;
    return nullptr;
  }
  void store(std::uint32_t orig, std::uint32_t target,
             std::shared_ptr<const std::vector<float>> spectrum) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() == kEntries) entries_.erase(entries_.begin());
    entries_.push_back({orig, target, std::move(spectrum)});
  }

 private:
  static constexpr std::size_t kEntries = 16;
  struct Entry {
    std::uint32_t orig, target;
    std::shared_ptr<const std::vector<float>> spectrum;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

FilterCache& filter_cache() {
  static FilterCache cache;
  return cache;
}

TavrenError init_error(const std::string& text) {
  return TavrenError::fft("resampler init: " + text);
}

template <class T>
T* alloc_buffer(std::uint64_t count) {
  return static_cast<T*>(fftwf_malloc(count * sizeof(T)));
}

}  // namespace

Result<std::unique_ptr<FftResampler>> FftResampler::create(std::uint32_t orig_sr,
                                                          std::uint32_t target_sr) {
  if (orig_sr == 0 || target_sr == 0) {
    return fail(init_error(
        "Input and output sample rates must both be > 0. Provided input: " +
        std::to_string(orig_sr) + ", provided output: " + std::to_string(target_sr)));
  }
  const std::uint64_t g = std::gcd(orig_sr, target_sr);
  const std::uint64_t a = orig_sr / g;
  const std::uint64_t b = target_sr / g;
  // At least two output frames per block, so the filter centre (a whole
  // number of output frames) can sit inside the block rather than at its edge.
  const std::uint64_t chunks =
      std::max((kChunkFrames + a - 1) / a, (std::uint64_t{2} + b - 1) / b);
  // a, b < 2^32 and chunks <= 1024: every product below fits in 64 bits.
  const std::uint64_t block_in = chunks * a;
  const std::uint64_t block_out = chunks * b;
  const std::uint64_t fft_size = 2 * std::max(block_in, block_out);
  if (fft_size > kMaxFftSize) {
    return fail(init_error("rates " + std::to_string(orig_sr) + " -> " +
                           std::to_string(target_sr) + " need an FFT of " +
                           std::to_string(fft_size) + " points, more than the supported " +
                           std::to_string(kMaxFftSize)));
  }

  std::unique_ptr<FftResampler> r(new FftResampler());
  r->orig_sr_ = orig_sr;
  r->target_sr_ = target_sr;
  r->block_in_ = block_in;
  r->block_out_ = block_out;
  r->delay_ = block_out / 2;
  r->bins_ = std::min(block_in, block_out) + 1;
  if (auto ok = r->init(); !ok) return fail(std::move(ok.error()));
  return r;
}

Result<void> FftResampler::init() {
  const std::size_t L = block_in_, M = block_out_;
  fftwf_complex* spectrum = nullptr;
  {
    // FFTW promises thread safety only for executing plans, so its allocator
    // is called under the planner lock as well.
    std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    time_in_ = alloc_buffer<float>(2 * L);
    spectrum_ = alloc_buffer<float>(2 * (std::max(L, M) + 1));
    time_out_ = alloc_buffer<float>(2 * M);
    filter_ = alloc_buffer<float>(2 * bins_);
    tail_ = alloc_buffer<float>(M);
    spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
    if (time_in_ && spectrum_ && time_out_ && filter_ && tail_) {
      // r2c keeps its input intact, so the zero half of time_in_ stays zero.
      forward_ = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * L), time_in_, spectrum,
                                       FFTW_ESTIMATE | FFTW_PRESERVE_INPUT);
      backward_ = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * M), spectrum, time_out_,
                                        FFTW_ESTIMATE);
    }
  }
  if (!time_in_ || !spectrum_ || !time_out_ || !filter_ || !tail_) {
    return fail(init_error("cannot allocate buffers for FFT sizes " + std::to_string(2 * L) +
                           " and " + std::to_string(2 * M)));
  }
  if (!forward_ || !backward_) {
    return fail(init_error("FFTW could not plan real transforms of sizes " +
                           std::to_string(2 * L) + " and " + std::to_string(2 * M)));
  }

  // Low-pass centred on c = D*L/M input frames, D = delay_ output frames.
  // c <= L/2, and the window spans [0, 2c], so at most L+1 taps are non-zero
  // and a block convolved with them still fits the 2L-point transform.
  // process() relies on the second half of time_in_ staying zero.
  std::fill(time_in_, time_in_ + 2 * L, 0.0f);
  if (auto known = filter_cache().find(orig_sr_, target_sr_)) {
    std::memcpy(filter_, known->data(), 2 * bins_ * sizeof(float));
    reset();
    return {};
  }
  const double centre = static_cast<double>(delay_) * static_cast<double>(L) /
                        static_cast<double>(M);
  const std::vector<double> taps = target_sr_ < orig_sr_
                                       ? half_band_like_taps(L, centre, orig_sr_, target_sr_)
                                       : sinc_taps(L, centre, orig_sr_, target_sr_);
  double sum = 0.0;
  for (double t : taps) sum += t;
  // Unit gain at DC. FFTW's transforms are unnormalised: a forward 2L-point
  // and backward 2M-point pair scales a constant block by 2L, undone here.
  const double scale = 1.0 / (sum * 2.0 * static_cast<double>(L));
  for (std::size_t n = 0; n < 2 * L; ++n) {
    time_in_[n] = n <= L ? static_cast<float>(taps[n] * scale) : 0.0f;
  }
  fftwf_execute_dft_r2c(forward_, time_in_, spectrum);
  std::memcpy(filter_, spectrum_, 2 * bins_ * sizeof(float));
  filter_cache().store(orig_sr_, target_sr_,
                       std::make_shared<const std::vector<float>>(filter_, filter_ + 2 * bins_));
  std::fill(time_in_, time_in_ + 2 * L, 0.0f);
  reset();
  return {};
}

FftResampler::~FftResampler() {
  std::lock_guard<std::mutex> lock(fftw_planner_mutex());
  if (forward_) fftwf_destroy_plan(forward_);
  if (backward_) fftwf_destroy_plan(backward_);
  fftwf_free(time_in_);
  fftwf_free(spectrum_);
  fftwf_free(time_out_);
  fftwf_free(filter_);
  fftwf_free(tail_);
}

void FftResampler::reset() { std::fill(tail_, tail_ + block_out_, 0.0f); }

Result<void> FftResampler::process(FloatView in, std::span<float> out) {
  const std::size_t L = block_in_, M = block_out_;
  if (in.size > L || out.size() != M) {
    return fail(TavrenError::fft("resampler input buffer: expected at most " +
                                 std::to_string(L) + " input and exactly " +
                                 std::to_string(M) + " output frames, got " +
                                 std::to_string(in.size) + " and " +
                                 std::to_string(out.size())));
  }
  if (in.contiguous()) {
    if (in.size > 0) std::memcpy(time_in_, in.data, in.size * sizeof(float));
  } else {
    for (std::size_t i = 0; i < in.size; ++i) time_in_[i] = in[i];
  }
  std::fill(time_in_ + in.size, time_in_ + L, 0.0f);

  auto* spectrum = reinterpret_cast<fftwf_complex*>(spectrum_);
  fftwf_execute_dft_r2c(forward_, time_in_, spectrum);

  // Filter and move onto the output grid in one pass: bins above the output
  // Nyquist are dropped, bins above the input Nyquist stay zero. Plain float
  // arithmetic on the interleaved pairs, so the loop vectorises.
  float* __restrict s = spectrum_;
  const float* __restrict h = filter_;
  for (std::size_t k = 0; k < bins_; ++k) {
    const float sr = s[2 * k], si = s[2 * k + 1];
    const float hr = h[2 * k], hi = h[2 * k + 1];
    s[2 * k] = sr * hr - si * hi;
    s[2 * k + 1] = sr * hi + si * hr;
  }
  // The backward transform overwrites its input, so the zero extension is
  // rewritten for every block.
  if (M > L) std::fill(s + 2 * (L + 1), s + 2 * (M + 1), 0.0f);
  fftwf_execute_dft_c2r(backward_, spectrum, time_out_);

  const float* __restrict y = time_out_;
  float* __restrict tail = tail_;
  float* __restrict o = out.data();
  for (std::size_t j = 0; j < M; ++j) {
    o[j] = y[j] + tail[j];
    tail[j] = y[M + j];
  }
  return {};
}

}  // namespace tavren
