#include "core/audio/resample.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>

#include "core/audio/fft_resampler.hpp"
#include "core/audio/half_band.hpp"

namespace tavren {
namespace {

// The decimator's taps (see half_band.hpp), under short local names.
constexpr float kC0 = kHalfBandC0;
constexpr const float (&kC)[kHalfBandHalfTaps] = kHalfBandC;
constexpr std::size_t kHalfTaps = kHalfBandHalfTaps;

// The decimator's sums are made in a fixed order with a rounding after every
// product and addition; a fused multiply-add would change the last bits, so
// contraction is switched off for these two functions.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif

// Output k of the decimator near the edges, where taps fall outside 0..n-1
// and read as zero.
float half_band_edge(const float* x, std::size_t n, std::size_t k) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && static_cast<std::size_t>(i) < n ? x[i] : 0.0f;
  };
  const auto centre = static_cast<std::ptrdiff_t>(2 * k);
  float acc = kC0 * x[centre];
  for (std::size_t j = 1; j <= kHalfTaps; ++j) {
    const auto off = static_cast<std::ptrdiff_t>(2 * j - 1);
    acc += kC[j - 1] * (at(centre - off) + at(centre + off));
  }
  return acc;
}

// Outputs [lo, hi) whose taps all lie inside the input: no bounds checks,
// unrolled so the compiler vectorises across k.
void half_band_run(const float* __restrict centre, float* __restrict out, std::size_t count) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  for (std::size_t i = 0; i < count; ++i) {
    const float* p = centre + 2 * i;
    float acc = kC0 * p[0];
    acc += kC[0] * (p[-1] + p[1]);
    acc += kC[1] * (p[-3] + p[3]);
    acc += kC[2] * (p[-5] + p[5]);
    acc += kC[3] * (p[-7] + p[7]);
    acc += kC[4] * (p[-9] + p[9]);
    acc += kC[5] * (p[-11] + p[11]);
    acc += kC[6] * (p[-13] + p[13]);
    acc += kC[7] * (p[-15] + p[15]);
    out[i] = acc;
  }
}

// Output k of the decimator over a signal of which the samples [base,
// base + held.size()) are held and every sample at or beyond `end` reads as
// zero (as do negative indices): the taps and the order of the sums of
// half_band_edge, so a value equals the whole-signal one bit for bit.
float half_band_held(const std::vector<float>& held, std::uint64_t base, std::uint64_t end,
                     std::uint64_t k) {
#if defined(__clang__)
#pragma clang fp contract(off)
#endif
  const auto at = [&](std::int64_t i) {
    return i >= 0 && static_cast<std::uint64_t>(i) < end
               ? held[static_cast<std::size_t>(static_cast<std::uint64_t>(i) - base)]
               : 0.0f;
  };
  const auto centre = static_cast<std::int64_t>(2 * k);
  float acc = kC0 * at(centre);
  for (std::size_t j = 1; j <= kHalfTaps; ++j) {
    const auto off = static_cast<std::int64_t>(2 * j - 1);
    acc += kC[j - 1] * (at(centre - off) + at(centre + off));
  }
  return acc;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

std::vector<float> decimate_half_band(FloatView y) {
  std::vector<float> copy;
  const float* x = y.data;
  if (!y.contiguous()) {
    copy = y.to_vector();
    x = copy.data();
  }
  const std::size_t n = y.size;
  std::vector<float> out(n / 2);
  // Output k reads x[2k-15 .. 2k+15]: it needs no bounds checks for
  // 8 <= k <= (n-16)/2.
  const std::size_t lo = std::min<std::size_t>(kHalfTaps, out.size());
  const std::size_t hi = n >= 16 ? std::max(lo, (n - 14) / 2) : lo;
  for (std::size_t k = 0; k < lo; ++k) out[k] = half_band_edge(x, n, k);
  if (hi > lo) half_band_run(x + 2 * lo, out.data() + lo, hi - lo);
  for (std::size_t k = hi; k < out.size(); ++k) out[k] = half_band_edge(x, n, k);
  return out;
}

// Planning and filter design cost far more than resampling a short clip, so
// each thread keeps its most recently used resamplers. Entries are only ever
// touched by their own thread, so no locking is needed beyond FFTW planning.
constexpr std::size_t kCacheEntries = 4;

Result<FftResampler*> cached_resampler(std::uint32_t orig_sr, std::uint32_t target_sr) {
  thread_local std::vector<std::unique_ptr<FftResampler>> cache;  // most recent last
  const auto hit = std::find_if(cache.begin(), cache.end(), [&](const auto& r) {
    return r->orig_sr() == orig_sr && r->target_sr() == target_sr;
  });
  if (hit != cache.end()) {
    std::rotate(hit, hit + 1, cache.end());
    cache.back()->reset();
    return cache.back().get();
  }
  auto made = FftResampler::create(orig_sr, target_sr);
  if (!made) return fail(std::move(made.error()));
  if (cache.size() == kCacheEntries) cache.erase(cache.begin());
  cache.push_back(std::move(*made));
  return cache.back().get();
}

Result<std::vector<float>> resample_fft(FloatView y, std::uint32_t orig_sr,
                                        std::uint32_t target_sr) {
  auto made = cached_resampler(orig_sr, target_sr);
  if (!made) return fail(std::move(made.error()));
  FftResampler& r = **made;

  const std::size_t n = y.size;
  const double wanted = std::ceil(static_cast<double>(n) * static_cast<double>(target_sr) /
                                  static_cast<double>(orig_sr));
  // Far beyond any buffer that could be allocated, and an exact integer in
  // double, so the conversion below cannot overflow.
  constexpr double kMaxOut = 1e15;
  if (!(wanted <= kMaxOut)) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", wanted);
    return fail(
        TavrenError::fft(std::string("resample: output of ") + text + " samples is too large"));
  }
  const auto n_out = static_cast<std::size_t>(wanted);
  std::vector<float> out;
  try {
    out.resize(n_out);
  } catch (const std::bad_alloc&) {
    return fail(
        TavrenError::fft("resample: cannot allocate " + std::to_string(n_out) + " output samples"));
  } catch (const std::length_error&) {
    return fail(
        TavrenError::fft("resample: output of " + std::to_string(n_out) + " samples is too large"));
  }
  if (n_out == 0) return out;

  // The stream is the input followed by zeros: whole blocks, then the partial
  // last one zero-padded, then empty blocks until the delay plus n_out frames
  // have come out. Stream frame `produced + j` lands at out[produced + j - D].
  const std::size_t L = r.block_in(), M = r.block_out(), D = r.delay();
  std::vector<float> block(M);
  std::size_t consumed = 0;
  std::size_t produced = 0;
  while (produced < D + n_out) {
    const std::size_t take = consumed < n ? std::min(L, n - consumed) : 0;
    const float* start = take > 0 ? &y[consumed] : y.data;
    if (auto ok = r.process(FloatView(start, take, y.stride), block); !ok) {
      return fail(std::move(ok.error()));
    }
    consumed += take;
    // Copy the part of stream range [produced, produced + M) that falls in
    // [D, D + n_out).
    const std::size_t first = std::max(produced, D);
    const std::size_t last = std::min(produced + M, D + n_out);
    if (first < last) {
      std::memcpy(out.data() + (first - D), block.data() + (first - produced),
                  (last - first) * sizeof(float));
    }
    produced += M;
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<StreamResampler>> StreamResampler::create(std::uint32_t orig_sr,
                                                                 std::uint32_t target_sr) {
  std::unique_ptr<StreamResampler> r(new StreamResampler());
  r->orig_sr_ = orig_sr;
  r->target_sr_ = target_sr;
  const bool half =
      static_cast<std::uint64_t>(orig_sr) == 2 * static_cast<std::uint64_t>(target_sr);
  if (orig_sr != target_sr && !half) {
    auto made = FftResampler::create(orig_sr, target_sr);
    if (!made) return fail(std::move(made.error()));
    r->fft_ = std::move(*made);
    r->block_.resize(r->fft_->block_out());
  } else if (orig_sr == 0) {
    auto made = FftResampler::create(orig_sr, target_sr);
    return fail(std::move(made.error()));
  }
  return r;
}

StreamResampler::~StreamResampler() = default;

Result<void> StreamResampler::run_fft_block(FloatView in, std::vector<float>& out) {
  // Stream frame produced_ + j is output produced_ + j - D; the first D
  // frames are the filter's delay.
  if (auto ok = fft_->process(in, block_); !ok) return fail(std::move(ok.error()));
  const std::uint64_t d = fft_->delay();
  for (std::size_t j = 0; j < block_.size(); ++j)
    if (produced_ + j >= d) out.push_back(block_[j]);
  produced_ += block_.size();
  return {};
}

Result<void> StreamResampler::push(FloatView in, std::vector<float>& out) {
  auto append = [&](std::vector<float>& to) {
    if (in.contiguous()) {
      to.insert(to.end(), in.data, in.data + in.size);
    } else {
      for (std::size_t i = 0; i < in.size; ++i) to.push_back(in[i]);
    }
  };
  if (orig_sr_ == target_sr_) {
    append(out);
    received_ += in.size;
    return {};
  }
  if (fft_) {
    append(held_);
    received_ += in.size;
    // Whole blocks from the start of the stream, as resample() cuts them.
    const std::size_t block = fft_->block_in();
    std::size_t used = 0;
    while (held_.size() - used >= block) {
      if (auto ok = run_fft_block(FloatView(held_.data() + used, block), out); !ok) return ok;
      used += block;
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used));
    held_base_ += used;
    return {};
  }
  // Decimation by two: output k needs inputs up to 2k + 15; those with all
  // their taps among the first `available` inputs are final whatever
  // follows. The first eight reach below the start and take the bounded
  // form; the rest run the filter over the held samples directly.
  auto emit_held = [&](std::uint64_t available) {
    const std::uint64_t ready =
        available >= 2 * kHalfTaps ? (available - 2 * kHalfTaps) / 2 + 1 : 0;
    for (; emitted_ < std::min<std::uint64_t>(ready, kHalfTaps); ++emitted_)
      out.push_back(half_band_held(held_, held_base_, available, emitted_));
    if (emitted_ < ready) {
      const std::size_t count = static_cast<std::size_t>(ready - emitted_);
      const std::size_t base = out.size();
      out.resize(base + count);
      half_band_run(held_.data() + (2 * emitted_ - held_base_), out.data() + base, count);
      emitted_ = ready;
    }
  };
  const std::uint64_t start = received_;  // stream index of in[0]
  received_ += in.size;
  constexpr std::size_t kStitch = 4 * kHalfTaps;
  if (!in.contiguous() || in.size < kStitch) {
    append(held_);
    emit_held(received_);
    // Inputs below the first tap of the next output are no longer needed.
    const std::uint64_t first_tap = 2 * emitted_ > 2 * kHalfTaps ? 2 * emitted_ - 2 * kHalfTaps : 0;
    if (first_tap > held_base_ + 4096) {
      const std::uint64_t drop = first_tap - held_base_;
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop));
      held_base_ += drop;
    }
    return {};
  }
  // A long piece is not copied: the outputs whose taps reach back into the
  // held samples run over those and the piece's first 32 samples; every
  // later output's taps lie inside the piece (its first tap is past
  // `start`), so they run over the piece where it is. Only the inputs from
  // the next output's first tap on are kept. The sums are the same whatever
  // buffer holds the samples.
  held_.insert(held_.end(), in.data, in.data + kStitch);
  emit_held(start + kStitch);
  const std::uint64_t ready = (received_ - 2 * kHalfTaps) / 2 + 1;
  if (emitted_ < ready) {
    const std::size_t count = static_cast<std::size_t>(ready - emitted_);
    const std::size_t base = out.size();
    out.resize(base + count);
    half_band_run(in.data + (2 * emitted_ - start), out.data() + base, count);
    emitted_ = ready;
  }
  const std::uint64_t keep_from = 2 * emitted_ - 2 * kHalfTaps;
  held_.assign(in.data + (keep_from - start), in.data + in.size);
  held_base_ = keep_from;
  return {};
}

Result<void> StreamResampler::finish(std::vector<float>& out) {
  if (orig_sr_ == target_sr_) return {};
  if (fft_) {
    const double wanted =
        std::ceil(static_cast<double>(received_) * static_cast<double>(target_sr_) /
                  static_cast<double>(orig_sr_));
    const auto n_out = static_cast<std::uint64_t>(wanted);
    const std::uint64_t d = fft_->delay();
    const std::size_t before = out.size();
    // The partial last block, then empty blocks until enough has come out.
    if (!held_.empty() || produced_ < d + n_out) {
      if (auto ok = run_fft_block(FloatView(held_.data(), held_.size()), out); !ok) return ok;
      held_.clear();
    }
    while (produced_ < d + n_out)
      if (auto ok = run_fft_block(FloatView(), out); !ok) return ok;
    // Cut to exactly n_out outputs over the whole stream.
    const std::uint64_t total = (produced_ > d ? produced_ - d : 0);
    const std::uint64_t extra = total > n_out ? total - n_out : 0;
    out.resize(out.size() - std::min<std::uint64_t>(extra, out.size() - before));
    return {};
  }
  const std::uint64_t n_out = received_ / 2;
  for (; emitted_ < n_out; ++emitted_)
    out.push_back(half_band_held(held_, held_base_, received_, emitted_));
  return {};
}

Result<std::vector<float>> resample(FloatView y, std::uint32_t orig_sr, std::uint32_t target_sr) {
  if (orig_sr == target_sr) {
    if (orig_sr == 0) {
      // Both rates zero: the same refusal the resampler gives for one zero rate.
      auto made = FftResampler::create(orig_sr, target_sr);
      return fail(std::move(made.error()));
    }
    return y.to_vector();
  }
  if (static_cast<std::uint64_t>(orig_sr) == 2 * static_cast<std::uint64_t>(target_sr)) {
    return decimate_half_band(y);
  }
  return resample_fft(y, orig_sr, target_sr);
}

}  // namespace tavren
