// STFT, inverse STFT and power spectrograms, sequential below the pool
// threshold and chunked on the pool above it, with identical results.
#include "core/spectrum/stft.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "core/limits.hpp"
#include "core/parallel.hpp"
#include "core/text.hpp"

namespace tavren {
namespace {

// Frames handled together by one task: their spectra are written out row by
// row, so each output row receives a contiguous run instead of one value.
constexpr std::size_t kFrameChunk = 16;
// Inverse frames computed in parallel before they are overlap-added in order.
constexpr std::size_t kInverseBlock = 256;

enum class PowerMode { Square, Magnitude, General };

PowerMode power_mode(float power) {
  if (std::fabs(static_cast<double>(power) - 2.0) < 1e-12) return PowerMode::Square;
  if (std::fabs(static_cast<double>(power) - 1.0) < 1e-12) return PowerMode::Magnitude;
  return PowerMode::General;
}

inline float apply_power(cf32 x, PowerMode mode, float power) {
  const float re = x.real(), im = x.imag();
  if (mode == PowerMode::Square) return re * re + im * im;
  const float m = std::hypot(re, im);
  return mode == PowerMode::Magnitude ? m : std::pow(m, power);
}

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return format_f32(v);
}

// The padded signal as the frames see it. Long signals are not copied: a
// frame inside the signal reads it directly, and only the first and last
// n_fft + pad samples of the padded signal are materialised.
class FrameSource {
 public:
  FrameSource(FloatView y, std::size_t n_fft, std::size_t pad, PadMode mode)
      : len_(y.size), pad_(pad), n_fft_(n_fft), mode_(mode) {
    if (!y.contiguous()) {
      copy_ = y.to_vector();
      y = FloatView(copy_);
    }
    y_ = y;
    if (pad_ == 0) return;
    if (len_ < n_fft_) {
      whole_.resize(len_ + 2 * pad_);
      for (std::size_t i = 0; i < whole_.size(); ++i) whole_[i] = value(i);
      return;
    }
    head_.resize(pad_ + n_fft_);
    for (std::size_t i = 0; i < head_.size(); ++i) head_[i] = value(i);
    tail_start_ = pad_ + len_ - n_fft_;
    tail_.resize(pad_ + n_fft_);
    for (std::size_t i = 0; i < tail_.size(); ++i) tail_[i] = value(tail_start_ + i);
  }

  std::size_t size() const { return len_ + 2 * pad_; }

  // The n_fft samples of the padded signal from `start` on.
  const float* frame(std::size_t start) const {
    if (pad_ == 0) return y_.data + start;
    if (!whole_.empty()) return whole_.data() + start;
    if (start < pad_) return head_.data() + start;
    if (start + n_fft_ > pad_ + len_) return tail_.data() + (start - tail_start_);
    return y_.data + (start - pad_);
  }

 private:
  // Sample i of the padded signal.
  float value(std::size_t i) const {
    if (i >= pad_ && i < pad_ + len_) return y_[i - pad_];
    if (len_ == 0 || mode_ == PadMode::Constant || mode_ == PadMode::Symmetric ||
        mode_ == PadMode::LinearRamp)
      return 0.0f;
    if (i < pad_) {
      if (mode_ == PadMode::Edge) return y_[0];
      return y_[std::min(pad_ - i, len_ - 1)];  // reflect, clamped
    }
    const std::size_t k = i - pad_ - len_;
    if (mode_ == PadMode::Edge) return y_[len_ - 1];
    return len_ >= 2 + k ? y_[len_ - 2 - k] : y_[0];
  }

  std::vector<float> copy_, whole_, head_, tail_;
  FloatView y_;
  std::size_t len_, pad_, n_fft_;
  std::size_t tail_start_ = 0;
  PadMode mode_;
};

// Windowed frames of the padded signal through the forward FFT; `emit(t0,
// count, spectra, stride)` receives each chunk's spectra, frame-major, frame
// j at spectra + j * stride. The stride is even so that every frame's
// spectrum stays 16-byte aligned and the FFT runs straight into it.
template <class Emit>
Result<void> transform_frames(const FrameSource& padded, const std::vector<float>& window,
                              std::size_t n_fft, std::size_t hop, std::size_t n_frames,
                              Emit&& emit) {
  const std::size_t n_bins = n_fft / 2 + 1;
  const std::size_t stride = (n_bins + 1) & ~std::size_t{1};
  FirstError first;
  for_frames(
      n_frames,
      [&](std::size_t t0, std::size_t t1) {
        std::vector<float> frame(n_fft);
        Buffer<cf32> spectra((t1 - t0) * stride);
        for (std::size_t t = t0; t < t1; ++t) {
          const float* src = padded.frame(t * hop);
          for (std::size_t i = 0; i < n_fft; ++i) frame[i] = src[i] * window[i];
          auto r = rfft(frame, std::span<cf32>(spectra.data() + (t - t0) * stride, n_bins));
          if (!r) {
            first.record(t, std::move(r.error()));
            return;
          }
        }
        emit(t0, t1 - t0, spectra.data(), stride);
      },
      kFrameChunk);
  if (auto e = first.take()) return fail(std::move(*e));
  return {};
}

// The transform sizes a caller chose, checked in signature order before
// they size anything: n_fft, then hop_length and win_length when given, then
// the hop that the defaults resolve to (win_length/4 may be 0).
Result<std::pair<std::size_t, std::size_t>> resolve_frame_sizes(
    std::size_t n_fft, std::optional<std::size_t> hop_length,
    std::optional<std::size_t> win_length) {
  if (auto ok = first_failure(
          {check_fft_length("n_fft", n_fft),
           hop_length ? check_positive_size("hop_length", *hop_length) : Result<void>{},
           win_length ? check_positive_size("win_length", *win_length) : Result<void>{}});
      !ok)
    return fail(std::move(ok.error()));
  const std::size_t win = win_length.value_or(n_fft);
  const std::size_t hop = hop_length.value_or(win / 4);
  if (hop == 0) return fail(TavrenError::invalid_parameter("hop_length", "must be > 0"));
  return std::pair{win, hop};
}

}  // namespace

float magnitude_power(cf32 x, float power) { return apply_power(x, power_mode(power), power); }

Result<PadMode> parse_pad_mode(std::string_view name) {
  const std::string lower = ascii_lower(name);
  if (lower == "constant" || lower == "zero") return PadMode::Constant;
  if (lower == "edge") return PadMode::Edge;
  if (lower == "reflect") return PadMode::Reflect;
  if (lower == "symmetric") return PadMode::Symmetric;
  if (lower == "linear_ramp") return PadMode::LinearRamp;
  return fail(TavrenError::invalid_parameter("pad_mode",
                                             "unsupported pad mode: '" + std::string(name) + "'"));
}

std::vector<float> pad_edge(FloatView y, std::size_t n) {
  std::vector<float> out(y.size + 2 * n, 0.0f);
  if (y.empty()) return out;
  std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), y[0]);
  for (std::size_t i = 0; i < y.size; ++i) out[n + i] = y[i];
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(n + y.size), out.end(), y[y.size - 1]);
  return out;
}

std::vector<float> pad_reflect(FloatView y, std::size_t n) {
  std::vector<float> out(y.size + 2 * n, 0.0f);
  if (y.empty()) return out;
  const std::size_t len = y.size;
  // The edge sample is not repeated; past the far end the index clamps
  // instead of bouncing back, so short signals never read out of range.
  for (std::size_t k = 1; k <= n; ++k) out[n - k] = y[std::min(k, len - 1)];
  for (std::size_t i = 0; i < len; ++i) out[n + i] = y[i];
  for (std::size_t k = 0; k < n; ++k) out[len + n + k] = len >= 2 + k ? y[len - 2 - k] : y[0];
  return out;
}

Result<FrameMajorSpectrum> stft_frames(FloatView y, std::size_t n_fft,
                                       std::optional<std::size_t> hop_length,
                                       std::optional<std::size_t> win_length,
                                       const WindowSpec& window, bool center, PadMode pad_mode) {
  auto sizes = resolve_frame_sizes(n_fft, hop_length, win_length);
  if (!sizes) return fail(std::move(sizes.error()));
  const auto [win, hop] = *sizes;
  if (y.empty()) return fail(TavrenError::invalid_audio("audio buffer is empty"));
  if (const std::size_t i = first_non_finite(y); i < y.size)
    return fail(TavrenError::invalid_audio("non-finite value at index " + std::to_string(i) + ": " +
                                           float_text(y[i])));
  auto w = centred_window(window, win, n_fft);
  if (!w) return fail(std::move(w.error()));
  const FrameSource padded(y, n_fft, center ? n_fft / 2 : 0, pad_mode);
  if (padded.size() < n_fft) return fail(TavrenError::insufficient_data(n_fft, padded.size()));
  const std::size_t n_frames = 1 + (padded.size() - n_fft) / hop;
  const std::size_t n_bins = n_fft / 2 + 1;
  if (auto ok = check_elements("n_fft", n_bins, n_frames); !ok) return fail(std::move(ok.error()));
  FrameMajorSpectrum out;
  out.n_bins = n_bins;
  out.n_frames = n_frames;
  out.data.resize(Matrix<cf32>::checked_count(n_frames, n_bins));
  FirstError first;
  const std::vector<float>& wv = *w;
  for_frames(n_frames, [&](std::size_t t0, std::size_t t1) {
    std::vector<float> frame(n_fft);
    for (std::size_t t = t0; t < t1; ++t) {
      const float* src = padded.frame(t * hop);
      for (std::size_t i = 0; i < n_fft; ++i) frame[i] = src[i] * wv[i];
      auto r = rfft(frame, std::span<cf32>(out.data.data() + t * n_bins, n_bins));
      if (!r) {
        first.record(t, std::move(r.error()));
        return;
      }
    }
  });
  if (auto e = first.take()) return fail(std::move(*e));
  return out;
}

Result<ComplexMatrix> stft(FloatView y, std::size_t n_fft, std::optional<std::size_t> hop_length,
                           std::optional<std::size_t> win_length, const WindowSpec& window,
                           bool center, PadMode pad_mode) {
  auto frames = stft_frames(y, n_fft, hop_length, win_length, window, center, pad_mode);
  if (!frames) return fail(std::move(frames.error()));
  const std::size_t n_bins = frames->n_bins, n_frames = frames->n_frames;
  ComplexMatrix out = ComplexMatrix::uninitialized(n_bins, n_frames);
  // Blocked transposition: each block of frames fills a run of every row.
  constexpr std::size_t kBlock = 16;
  for (std::size_t t0 = 0; t0 < n_frames; t0 += kBlock) {
    const std::size_t t1 = std::min(n_frames, t0 + kBlock);
    for (std::size_t k = 0; k < n_bins; ++k) {
      cf32* dst = out.row(k);
      for (std::size_t t = t0; t < t1; ++t) dst[t] = frames->data[t * n_bins + k];
    }
  }
  return out;
}

Result<Buffer<float>> istft(ComplexView2D m, std::optional<std::size_t> hop_length,
                            std::optional<std::size_t> win_length, const WindowSpec& window,
                            bool center, std::optional<std::size_t> length) {
  if (m.rows < 2)
    return fail(TavrenError::shape_mismatch("a spectrum with at least 2 frequency bins",
                                            std::to_string(m.rows) + " bins"));
  // The frame length comes from the spectrum in memory, but a spectrum of
  // more than 2^29 bins would ask for inverse transforms the FFT refuses.
  if (auto ok = check_fft_length("stft_matrix", 2 * (m.rows - 1)); !ok)
    return fail(std::move(ok.error()));
  const std::size_t n_fft = 2 * (m.rows - 1);
  auto sizes = resolve_frame_sizes(n_fft, hop_length, win_length);
  if (!sizes) return fail(std::move(sizes.error()));
  const auto [win, hop] = *sizes;
  auto w = centred_window(window, win, n_fft);
  if (!w) return fail(std::move(w.error()));
  const std::size_t n_frames = m.cols;
  if (n_frames == 0) return Buffer<float>{};

  // The overlap-added length, saturated: a view may repeat one column any
  // number of times (stride 0), so the product can overflow. Only the span
  // returned below is held, and it is the one checked against the limit.
  std::size_t total;
  if (__builtin_mul_overflow(hop, n_frames - 1, &total) ||
      __builtin_add_overflow(total, n_fft, &total))
    total = std::numeric_limits<std::size_t>::max();
  // Only samples [begin, end) of the overlap-added signal are returned, so
  // only they are accumulated: y[k - begin] holds sample k.
  const std::size_t h = n_fft / 2;
  std::size_t begin = 0, end = total;
  if (center) {
    begin = h;
    end = length ? std::min(total, *length > total - h ? total : *length + h) : total - h;
  } else if (length) {
    end = std::min(total, *length);
  }
  if (end <= begin) return Buffer<float>{};
  if (auto ok = check_length("hop_length", end - begin); !ok) return fail(std::move(ok.error()));

  const float scale = 1.0f / static_cast<float>(n_fft);
  const std::size_t n_bins = m.rows;
  std::vector<float> scaled_window(n_fft), window_squared(n_fft);
  for (std::size_t i = 0; i < n_fft; ++i) {
    scaled_window[i] = scale * (*w)[i];
    window_squared[i] = (*w)[i] * (*w)[i];
  }
  const bool pooled = n_frames >= PARALLEL_FRAME_THRESHOLD;
  // Sample ranges of this many samples are one task of the accumulation
  // and normalisation passes.
  constexpr std::size_t kSampleTile = 16384;
  auto over_samples = [&](std::size_t lo, std::size_t hi, auto&& fn) {
    const std::size_t tiles = (hi - lo + kSampleTile - 1) / kSampleTile;
    auto run = [&](std::size_t t0, std::size_t t1) {
      fn(lo + t0 * kSampleTile, std::min(hi, lo + t1 * kSampleTile));
    };
    if (pooled)
      parallel_chunks(tiles, run);
    else
      run(0, tiles);
  };

  // Adds to dst[k - s0], for the samples k in [s0, s1), the values that the
  // frames j in [j_lo, j_hi] place there (frame j covers samples
  // [j * hop, j * hop + n_fft) and frame_of(j) gives its n_fft values), one
  // frame after another in frame order.
  auto add_frames = [&](std::size_t s0, std::size_t s1, std::size_t j_lo, std::size_t j_hi,
                        auto&& frame_of, float* dst) {
    const std::size_t first = std::max(j_lo, s0 + 1 > n_fft ? (s0 + 1 - n_fft + hop - 1) / hop : 0);
    const std::size_t last = std::min(j_hi, (s1 - 1) / hop);
    for (std::size_t j = first; j <= last; ++j) {
      const std::size_t f0 = std::max(s0, j * hop), f1 = std::min(s1, j * hop + n_fft);
      const float* __restrict src = frame_of(j) + (f0 - j * hop);
      float* __restrict out = dst + (f0 - s0);
      for (std::size_t i = 0; i < f1 - f0; ++i) out[i] += src[i];
    }
  };

  Buffer<float> y(end - begin);
  over_samples(begin, end, [&](std::size_t s0, std::size_t s1) {
    std::fill(y.data() + (s0 - begin), y.data() + (s1 - begin), 0.0f);
  });

  // One inverse frame, windowed and scaled, into `out` (n_fft samples).
  auto inverse_frame = [&](std::size_t j, float* out, std::vector<cf32>& bins) -> Result<void> {
    if (m.row_stride == 1)
      std::memcpy(bins.data(), &m(0, j), n_bins * sizeof(cf32));
    else
      for (std::size_t k = 0; k < n_bins; ++k) bins[k] = m(k, j);
    // Edited or phase-vocoded spectra carry rounding residue in the
    // imaginary parts of the DC and Nyquist bins; a real signal has none.
    bins[0].imag(0.0f);
    bins[n_bins - 1].imag(0.0f);
    auto r = irfft(bins, std::span<float>(out, n_fft));
    if (!r) return r;
    for (std::size_t i = 0; i < n_fft; ++i) out[i] *= scaled_window[i];
    return {};
  };

  // Frames are inverted a block at a time, then each sample of the block's
  // span adds the block's frames that cover it in frame order. Every sample
  // thus sums its frames in the same order whatever the schedule, so the
  // pool and the calling thread give identical results.
  const std::size_t block_frames = std::min(kInverseBlock, n_frames);
  std::vector<float> block(block_frames * n_fft);
  for (std::size_t b0 = 0; b0 < n_frames; b0 += kInverseBlock) {
    const std::size_t b1 = std::min(n_frames, b0 + kInverseBlock);
    FirstError first;
    auto invert = [&](std::size_t i0, std::size_t i1) {
      std::vector<cf32> bins(n_bins);
      for (std::size_t i = i0; i < i1; ++i) {
        auto r = inverse_frame(b0 + i, block.data() + i * n_fft, bins);
        if (!r) first.record(b0 + i, std::move(r.error()));
      }
    };
    if (pooled)
      parallel_chunks(b1 - b0, invert);
    else
      invert(0, b1 - b0);
    if (auto e = first.take()) return fail(std::move(*e));

    const std::size_t lo = std::max(begin, b0 * hop);
    const std::size_t hi = std::min(end, (b1 - 1) * hop + n_fft);
    if (lo >= hi) continue;
    over_samples(lo, hi, [&](std::size_t s0, std::size_t s1) {
      add_frames(
          s0, s1, b0, b1 - 1, [&](std::size_t j) { return block.data() + (j - b0) * n_fft; },
          y.data() + (s0 - begin));
    });
  }

  // Divides by the summed squared window of the frames covering each
  // sample, accumulated in frame order as the signal was.
  constexpr float kTiny = 1.1754944e-38f;
  over_samples(begin, end, [&](std::size_t s0, std::size_t s1) {
    std::vector<float> weight(s1 - s0, 0.0f);
    add_frames(
        s0, s1, 0, n_frames - 1, [&](std::size_t) { return window_squared.data(); }, weight.data());
    float* out = y.data() + (s0 - begin);
    for (std::size_t i = 0; i < s1 - s0; ++i)
      if (weight[i] > kTiny) out[i] /= weight[i];
  });
  return y;
}

Result<std::pair<FloatMatrix, std::size_t>> spectrogram(std::optional<ComplexView2D> S,
                                                        std::optional<FloatView> y,
                                                        std::size_t n_fft, std::size_t hop_length,
                                                        const WindowSpec& window, float power) {
  const PowerMode mode = power_mode(power);
  if (S) {
    FloatMatrix out(S->rows, S->cols);
    for (std::size_t k = 0; k < S->rows; ++k)
      for (std::size_t t = 0; t < S->cols; ++t) out(k, t) = apply_power((*S)(k, t), mode, power);
    return std::pair{std::move(out), n_fft};
  }
  if (!y) return fail(TavrenError::invalid_parameter("y/S", "either y or S must be provided"));
  if (auto ok = first_failure(
          {check_fft_length("n_fft", n_fft), check_positive_size("hop_length", hop_length)});
      !ok)
    return fail(std::move(ok.error()));
  auto w = centred_window(window, n_fft, n_fft);
  if (!w) return fail(std::move(w.error()));
  const FrameSource padded(*y, n_fft, n_fft / 2, PadMode::Constant);
  if (padded.size() < n_fft) return fail(TavrenError::insufficient_data(n_fft, padded.size()));
  const std::size_t n_frames = 1 + (padded.size() - n_fft) / hop_length;
  const std::size_t n_bins = n_fft / 2 + 1;
  if (auto ok = check_elements("n_fft", n_bins, n_frames); !ok) return fail(std::move(ok.error()));
  FloatMatrix out = FloatMatrix::uninitialized(n_bins, n_frames);
  auto r = transform_frames(
      padded, *w, n_fft, hop_length, n_frames,
      [&](std::size_t t0, std::size_t count, const cf32* spectra, std::size_t stride) {
        for (std::size_t k = 0; k < n_bins; ++k) {
          float* dst = out.row(k) + t0;
          for (std::size_t j = 0; j < count; ++j)
            dst[j] = apply_power(spectra[j * stride + k], mode, power);
        }
      });
  if (!r) return fail(std::move(r.error()));
  return std::pair{std::move(out), n_fft};
}

}  // namespace tavren
