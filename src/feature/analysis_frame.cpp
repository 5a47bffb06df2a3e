// One analysis frame from one FFT, and the summaries built from frames.
#include "feature/analysis_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <numbers>

#include "core/block_cache.hpp"
#include "core/fft/window.hpp"
#include "core/parallel.hpp"
#include "feature/frame_kernels.hpp"
#include "filters/chroma.hpp"
#include "tonal/hpcp.hpp"
#include "tonal/peaks.hpp"

namespace tavren {
namespace {

// The lowest magnitude a contrast valley may take in a band: 30 dB below the
// band's RMS magnitude (10^-1.5), never below the 1e-10 clamp. Lossy codecs
// zero the spectral lines they judge masked, and those holes, not the music,
// would set the valley: from the same recording an MP3 or AAC frame read
// valleys 40 to 100 dB deeper than the lossless one. Masked content lies
// within a few tens of decibels of the band's level, so anything deeper is
// read as the floor, whichever way the file was stored.
float contrast_floor(const float* power, std::size_t n) {
  double sum = 0.0;
  for (std::size_t k = 0; k < n; ++k) sum += power[k];
  const float rms = static_cast<float>(std::sqrt(sum / static_cast<double>(n)));
  return std::max(rms * 0.031622777f, 1e-10f);
}

constexpr float kPi = std::numbers::pi_v<float>;
// The band of the spectral peaks of the dissonance and pitch classes.
constexpr float kPeakMinHz = 40.0f, kPeakMaxHz = 5000.0f;
static_assert(kAnalysisFft % kLanes == 0 && (kAnalysisBins - 1) % kLanes == 0);

// First bin whose frequency is >= edge, or `none` when there is none.
std::size_t first_bin_at(const std::vector<float>& freqs, float edge, std::size_t none) {
  for (std::size_t k = 0; k < freqs.size(); ++k)
    if (freqs[k] >= edge) return k;
  return none;
}

}  // namespace

FrameScratch::FrameScratch()
    : windowed(kAnalysisFft),
      spectrum(kAnalysisBins),
      power(kAnalysisBins),
      magnitude(kAnalysisBins) {
  peaks.reserve(kAnalysisBins);
}

Result<AnalysisCache> build_analysis_cache(std::uint32_t sr) {
  AnalysisCache c;
  c.sample_rate = sr;
  const float srf = static_cast<float>(sr);
  auto mel = mel_filterbank(srf, kAnalysisFft, kMelBands, 0.0f, srf / 2.0f, false, "slaney");
  if (!mel) return fail(std::move(mel.error()));
  c.mel = SparseFilterbank::from_dense(*mel);
  auto chroma = chroma_filterbank(srf, kAnalysisFft, kChromaBins, 0.0f);
  if (!chroma) return fail(std::move(chroma.error()));
  c.chroma = SparseFilterbank::from_dense(*chroma);

  c.bin_frequencies.resize(kAnalysisBins);
  for (std::size_t k = 0; k < kAnalysisBins; ++k)
    c.bin_frequencies[k] = srf * static_cast<float>(k) / static_cast<float>(kAnalysisFft);

  auto w = get_window(WindowSpec::named("hann"), kAnalysisFft);
  if (!w) return fail(std::move(w.error()));
  c.window = std::move(*w);

  c.dct = FloatMatrix(kMfccCount, kMelBands);
  for (std::size_t n = 0; n < kMelBands; ++n) c.dct(0, n) = 0.0883883f;
  for (std::size_t k = 1; k < kMfccCount; ++k)
    for (std::size_t n = 0; n < kMelBands; ++n)
      c.dct(k, n) =
          0.125f * std::cos(kPi * static_cast<float>(k) * static_cast<float>(2 * n + 1) / 256.0f);

  // Octave-like bands from 200 Hz to Nyquist, equal ratios between edges.
  const float nyquist = srf / 2.0f;
  const float b = nyquist / 200.0f;
  std::array<float, kContrastBands + 1> edges{};
  for (std::size_t k = 0; k <= kContrastBands; ++k)
    edges[k] = 200.0f * std::pow(b, static_cast<float>(k) / 6.0f);
  edges[3] = 200.0f * std::sqrt(b);
  edges[6] = nyquist;
  for (std::size_t j = 0; j < kContrastBands; ++j)
    c.contrast_bands[j] = {first_bin_at(c.bin_frequencies, edges[j], 0),
                           first_bin_at(c.bin_frequencies, edges[j + 1], kAnalysisBins)};
  c.hf_first_bin = first_bin_at(c.bin_frequencies, 4000.0f, kAnalysisBins);
  c.mel_db = power_db(1.0f, 1e-10f);
  c.peak_first_bin = first_bin_at(c.bin_frequencies, kPeakMinHz, kAnalysisBins);
  c.peak_end_bin = kAnalysisBins;
  for (std::size_t k = 0; k < kAnalysisBins; ++k)
    if (c.bin_frequencies[k] > kPeakMaxHz) {
      c.peak_end_bin = k;
      break;
    }
  return c;
}

void compute_frame(const AnalysisCache& cache, const float* x, bool extended, bool aggression,
                   FrameScratch& s, FrameResult& out, bool with_dissonance) {
  out = FrameResult{};
  const std::vector<float>& f = cache.bin_frequencies;
  // Sums run in eight independent lanes, so no addition waits on the one
  // before.
  Lanes sq;
  const float peak = window_frame(x, cache.window.data(), kAnalysisFft, s.windowed.data(), sq);
  const float sum_sq = lane_sum(sq);
  out.rms = std::sqrt(sum_sq / static_cast<float>(kAnalysisFft));
  // The transform of a fixed, valid length cannot fail.
  (void)rfft(s.windowed, s.spectrum);

  // Power and magnitude per bin with their sums; the bins from 4000 Hz on
  // also add to the high-frequency power.
  const std::size_t hf_first = cache.hf_first_bin;
  Lanes lm{}, lfm{}, lp{}, lhf{};
  const float* bins = reinterpret_cast<const float*>(s.spectrum.data());
  // Bins [0, 1024) in lanes; the high-frequency lanes take a bin from
  // hf_first on (a multiplication by 0 or 1, no branch).
  power_and_sums(bins, f.data(), kAnalysisBins - 1, hf_first, s.power.data(), s.magnitude.data(),
                 lm, lfm, lp, lhf);
  float sum_m = lane_sum(lm), sum_fm = lane_sum(lfm), sum_p = lane_sum(lp),
        hf_power = lane_sum(lhf);
  {
    // The Nyquist bin, the 1025th.
    const std::size_t k = kAnalysisBins - 1;
    const float re = s.spectrum[k].real(), im = s.spectrum[k].imag();
    const float p = re * re + im * im;
    const float m = std::sqrt(p);
    s.power[k] = p;
    s.magnitude[k] = m;
    sum_m += m;
    sum_fm += f[k] * m;
    sum_p += p;
    if (k >= hf_first) hf_power += p;
  }
  // Sums of the clamped high-frequency powers and of their logarithms: the
  // aggression flatness reads them, the whole-spectrum flatness adds the
  // bins below.
  double hf_log = 0.0, hf_clamped = 0.0;
  if (extended || aggression)
    sum_log_clamped(s.power.data(), hf_first, kAnalysisBins, hf_log, hf_clamped);
  out.centroid = sum_m > 0.0f ? sum_fm / sum_m : 0.0f;
  cache.mel.apply(s.power.data(), out.mel.data());
  for (float& v : out.mel) {
    v = cache.mel_db(v);
    if (v > out.mel_peak) out.mel_peak = v;
  }

  // Bandwidth, contrast and the peak dissonance serve both the extended
  // descriptors and the aggression evidence; the rest only the former.
  if (extended || aggression) {
    if (sum_m > 0.0f) {
      Lanes acc{};
      const std::size_t whole = kAnalysisBins - kAnalysisBins % kLanes;
      for (std::size_t k0 = 0; k0 < whole; k0 += kLanes)
        for (std::size_t j = 0; j < kLanes; ++j) {
          const float dfr = f[k0 + j] - out.centroid;
          acc[j] += s.magnitude[k0 + j] * dfr * dfr;
        }
      float total = lane_sum(acc);
      for (std::size_t k = whole; k < kAnalysisBins; ++k) {
        const float dfr = f[k] - out.centroid;
        total += s.magnitude[k] * dfr * dfr;
      }
      out.bandwidth = std::sqrt(total / sum_m);
    }
    // The aggression evidence reads the first five bands only.
    const std::size_t bands = extended ? kContrastBands : kContrastBands - 1;
    for (std::size_t j = 0; j < bands; ++j) {
      const auto [lo, hi] = cache.contrast_bands[j];
      if (hi <= lo) continue;
      const std::size_t n = hi - lo;
      const std::size_t q =
          std::min(n - 1, static_cast<std::size_t>(static_cast<float>(n) * 0.02f));
      const auto [valley, peak] = order_statistics(s.magnitude.data() + lo, n, q);
      const float floor = contrast_floor(s.power.data() + lo, n);
      out.contrast[j] = std::log10(std::max(peak, floor)) - std::log10(std::max(valley, floor));
    }
    // Peaks between 40 and 5000 Hz, at most 50; pairwise dissonance.
    if (extended || with_dissonance) {
      find_spectral_peaks(
          s.magnitude.data(), f.data(), kAnalysisBins,
          PeakOptions{50, 0.0f, kPeakMinHz, kPeakMaxHz, cache.peak_first_bin, cache.peak_end_bin},
          s.peaks);
      out.dissonance = peak_dissonance(s.peaks);
    }
  }

  if (extended) {
    const float target = 0.85f * sum_m;
    float running = 0.0f;
    for (std::size_t k = 0; k < kAnalysisBins; ++k) {
      running += s.magnitude[k];
      if (running >= target) {
        out.rolloff = f[k];
        break;
      }
    }
    double sum_log = hf_log, sum_clamped = hf_clamped;
    sum_log_clamped(s.power.data(), 0, hf_first, sum_log, sum_clamped);
    const float nb = static_cast<float>(kAnalysisBins);
    const float mean_clamped = static_cast<float>(sum_clamped / kAnalysisBins);
    out.flatness = mean_clamped > 0.0f
                       ? std::exp(static_cast<float>(sum_log / kAnalysisBins)) / mean_clamped
                       : 0.0f;
    cache.chroma.apply(s.power.data(), out.chroma.data());
    out.contrast[kContrastBands] = std::log10(std::max(sum_m / nb, 1e-10f));
    // Pitch classes of the peaks from harmonics 1..4 weighted 1/h (the
    // cache's harmonic weights).
    add_pitch_classes(s.peaks, cache.harmonic_weights.size(), out.hpcp);
  }

  if (aggression) {
    out.crest_db = 20.0f * std::log10((peak + 1e-12f) / (out.rms + 1e-12f));
    const std::size_t hf_count = kAnalysisBins - hf_first;
    out.hf_power = hf_power;
    out.hf_ratio = hf_power / (sum_p + 1e-12f);
    const double nh = static_cast<double>(std::max<std::size_t>(hf_count, 1));
    const float mean_h = static_cast<float>(hf_clamped / nh);
    out.hf_flatness = mean_h > 0.0f ? std::exp(static_cast<float>(hf_log / nh)) / mean_h : 0.0f;
    const std::array<float, 8> top = largest_eight(s.power.data(), kAnalysisBins);
    float top_sum = 0.0f;
    for (float v : top) top_sum += v;
    out.peak_concentration = top_sum / (sum_p + 1e-12f);
  }
}

void compute_frames(const float* padded, const AnalysisCache& cache, bool extended, bool aggression,
                    std::size_t t0, std::size_t t1, std::vector<FrameResult>& frames, bool parallel,
                    bool with_dissonance) {
  auto run = [&](std::size_t a, std::size_t b) {
    thread_local FrameScratch scratch;
    for (std::size_t t = a; t < b; ++t)
      compute_frame(cache, padded + t * kAnalysisHop, extended, aggression, scratch, frames[t],
                    with_dissonance);
  };
  if (parallel)
    for_frames(t1 - t0, [&](std::size_t a, std::size_t b) { run(t0 + a, t0 + b); });
  else
    run(t0, t1);
}

FrameSeries analyse_frames(FloatView y, const AnalysisCache& cache, bool extended, bool aggression,
                           bool parallel) {
  const std::vector<float> padded = padded_signal(y);
  std::vector<FrameResult> frames(y.size / kAnalysisHop + 1);
  compute_frames(padded.data(), cache, extended, aggression, 0, frames.size(), frames, parallel);
  return gather_frames(frames, extended, aggression);
}

FrameSeries gather_frames(const std::vector<FrameResult>& frames, bool extended, bool aggression) {
  FrameSeries s;
  s.n = frames.size();
  const std::size_t n = s.n;
  s.rms.resize(n);
  s.centroid.resize(n);
  s.mel = FloatMatrix::uninitialized(kMelBands, n);
  if (extended || aggression) {
    s.bandwidth.resize(n);
    s.dissonance.resize(n);
    s.contrast = FloatMatrix::uninitialized(kContrastBands + 1, n);
  }
  if (extended) {
    s.rolloff.resize(n);
    s.flatness.resize(n);
    s.chroma = FloatMatrix::uninitialized(kChromaBins, n);
    s.hpcp = FloatMatrix::uninitialized(kChromaBins, n);
  }
  if (aggression) {
    s.crest_db.resize(n);
    s.hf_ratio.resize(n);
    s.hf_flatness.resize(n);
    s.hf_power.resize(n);
    s.peak_concentration.resize(n);
  }
  // Blocks of frames on the worker pool; within a block each matrix row is
  // written as one run of columns, so the writes stay on a few pages.
  constexpr std::size_t kBlock = 64;
  auto rows = [&](FloatMatrix& m, std::size_t count, std::size_t a, std::size_t b, auto field) {
    for (std::size_t r = 0; r < count; ++r) {
      float* row = m.row(r);
      for (std::size_t t = a; t < b; ++t) row[t] = field(frames[t])[r];
    }
  };
  // The peak of all the mel decibels (a NaN never counts, as in
  // clip_below_peak) and the floor 80 dB below it.
  float peak = -std::numeric_limits<float>::infinity();
  for (const FrameResult& f : frames)
    if (f.mel_peak > peak) peak = f.mel_peak;
  const float mel_floor = peak - 80.0f;
  s.mel_peak = peak;
  for_frames(
      n,
      [&](std::size_t a, std::size_t b) {
        for (std::size_t t = a; t < b; ++t) {
          const FrameResult& f = frames[t];
          s.rms[t] = f.rms;
          s.centroid[t] = f.centroid;
          if (extended || aggression) {
            s.bandwidth[t] = f.bandwidth;
            s.dissonance[t] = f.dissonance;
          }
          if (extended) {
            s.rolloff[t] = f.rolloff;
            s.flatness[t] = f.flatness;
          }
          if (aggression) {
            s.crest_db[t] = f.crest_db;
            s.hf_ratio[t] = f.hf_ratio;
            s.hf_flatness[t] = f.hf_flatness;
            s.hf_power[t] = f.hf_power;
            s.peak_concentration[t] = f.peak_concentration;
          }
        }
        // The clip of clip_below_peak: a value below the floor becomes it
        // (a NaN stays).
        for (std::size_t r = 0; r < kMelBands; ++r) {
          float* row = s.mel.row(r);
          for (std::size_t t = a; t < b; ++t) {
            const float v = frames[t].mel[r];
            row[t] = v < mel_floor ? mel_floor : v;
          }
        }
        if (extended || aggression)
          rows(s.contrast, kContrastBands + 1, a, b,
               [](const FrameResult& f) { return f.contrast.data(); });
        if (extended) {
          rows(s.chroma, kChromaBins, a, b, [](const FrameResult& f) { return f.chroma.data(); });
          rows(s.hpcp, kChromaBins, a, b, [](const FrameResult& f) { return f.hpcp.data(); });
        }
      },
      kBlock);
  return s;
}

void reserve_frames(std::vector<FrameResult>& frames, std::size_t samples) {
  try {
    frames.reserve(samples / kAnalysisHop + 2);
    block_cache::advise_huge_pages(frames.data(), frames.capacity() * sizeof(FrameResult));
  } catch (const std::exception&) {
  }
}

std::vector<float> padded_signal(FloatView y) {
  const std::size_t pad = kAnalysisFft / 2;
  std::vector<float> padded(y.size + 2 * pad, 0.0f);
  for (std::size_t i = 0; i < y.size; ++i) padded[pad + i] = y[i];
  return padded;
}

namespace {

// A decibel value with anything below `floor` read as `floor`; with the
// floor at minus infinity, the value itself (NaN included).
inline float at_least(float v, float floor) { return v < floor ? floor : v; }

std::vector<float> cepstrum_of_mean(const FloatMatrix& mel_db, const FloatMatrix& dct,
                                    float floor) {
  const std::size_t n = std::max<std::size_t>(mel_db.cols, 1);
  std::vector<double> mean_db(mel_db.rows, 0.0);
  // Each band's sum runs over its frames in order; eight bands at a time,
  // so that eight sums advance together instead of each waiting on its
  // previous addition.
  constexpr std::size_t kTogether = 8;
  std::size_t b = 0;
  for (; b + kTogether <= mel_db.rows; b += kTogether) {
    std::array<const float*, kTogether> rows{};
    for (std::size_t j = 0; j < kTogether; ++j) rows[j] = mel_db.row(b + j);
    std::array<double, kTogether> acc{};
    for (std::size_t t = 0; t < mel_db.cols; ++t)
      for (std::size_t j = 0; j < kTogether; ++j) acc[j] += at_least(rows[j][t], floor);
    for (std::size_t j = 0; j < kTogether; ++j) mean_db[b + j] = acc[j] / static_cast<double>(n);
  }
  for (; b < mel_db.rows; ++b) {
    const float* row = mel_db.row(b);
    double acc = 0.0;
    for (std::size_t t = 0; t < mel_db.cols; ++t) acc += at_least(row[t], floor);
    mean_db[b] = acc / static_cast<double>(n);
  }
  std::vector<float> out(dct.rows, 0.0f);
  for (std::size_t k = 0; k < dct.rows; ++k) {
    double acc = 0.0;
    for (std::size_t b = 0; b < mel_db.rows; ++b) acc += dct(k, b) * mean_db[b];
    out[k] = static_cast<float>(acc);
  }
  return out;
}

}  // namespace

std::vector<float> mean_cepstrum(const FloatMatrix& mel_db, const FloatMatrix& dct) {
  return cepstrum_of_mean(mel_db, dct, -std::numeric_limits<float>::infinity());
}

std::vector<float> mean_cepstrum_above(const FloatMatrix& mel_db, const FloatMatrix& dct,
                                       float floor) {
  return cepstrum_of_mean(mel_db, dct, floor);
}

float codec_robust_floor(const FrameSeries& s) { return s.mel_peak - kCodecRobustRangeDb; }

std::vector<float> onset_envelope(const FloatMatrix& mel_db) {
  return onset_envelope_above(mel_db, -std::numeric_limits<float>::infinity());
}

std::vector<float> onset_envelope_above(const FloatMatrix& mel_db, float floor) {
  const std::size_t n = mel_db.cols;
  std::vector<float> env(3, 0.0f);
  if (n < 2) return env;
  env.resize(n + 2, 0.0f);
  for (std::size_t b = 0; b < mel_db.rows; ++b) {
    const float* row = mel_db.row(b);
    for (std::size_t t = 0; t + 1 < n; ++t)
      env[3 + t] += std::max(0.0f, at_least(row[t + 1], floor) - at_least(row[t], floor));
  }
  const float scale = 1.0f / static_cast<float>(kMelBands);
  for (std::size_t t = 3; t < env.size(); ++t) env[t] *= scale;
  return env;
}

float dynamic_range_db(const std::vector<float>& rms) {
  std::vector<float> v;
  v.reserve(rms.size());
  for (float r : rms)
    if (r > 1e-10f) v.push_back(r);
  if (v.size() <= 10) return 0.0f;
  // The two order statistics by selection (the values are positive and
  // finite, so they equal those of the sorted series).
  const auto hi_at = v.begin() + static_cast<std::ptrdiff_t>(v.size() * 95 / 100);
  const auto lo_at = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 20);
  std::nth_element(v.begin(), hi_at, v.end());
  const float hi = *hi_at;
  std::nth_element(v.begin(), lo_at, hi_at);
  const float lo = *lo_at;
  return lo > 0.0f ? 20.0f * std::log10(hi / lo) : 0.0f;
}

std::pair<float, float> silence_offsets(const std::vector<float>& rms, std::uint32_t sr) {
  const std::size_t n = rms.size();
  if (n == 0 || sr == 0) return {0.0f, 0.0f};
  const std::size_t run = std::min<std::size_t>(n, 3);
  auto run_at = [&](std::size_t i) {
    for (std::size_t k = i; k < i + run; ++k)
      if (!(rms[k] >= 0.001f)) return false;
    return true;
  };
  std::size_t leading = n, trailing = n;
  for (std::size_t i = 0; i + run <= n; ++i)
    if (run_at(i)) {
      leading = i;
      break;
    }
  for (std::size_t i = n - run + 1; i-- > 0;)
    if (run_at(i)) {
      trailing = n - (i + run);
      break;
    }
  const float e = static_cast<float>(kAnalysisHop) / static_cast<float>(sr);
  const float whole = e * static_cast<float>(n);
  return {std::min(whole, e * static_cast<float>(leading)),
          std::min(whole, e * static_cast<float>(trailing))};
}

float bpm_confidence(std::optional<float> best_score, float bpm, std::size_t n_beats,
                     float duration_sec, float onset_density) {
  const float s = best_score.value_or(0.0f);
  const float a = s / (s + 1.2f);
  float v = 0.0f;
  if (duration_sec > 0.0f && bpm > 0.0f) {
    const float beat_tempo = static_cast<float>(n_beats) * 60.0f / duration_sec;
    if (beat_tempo > 0.0f) {
      const float r = std::fabs(std::log2(bpm / beat_tempo));
      v = 0.35f * std::exp(-std::min(r, std::fabs(r - 1.0f)) / 0.1f);
    }
  }
  return std::clamp(v + 0.5f * a + 0.15f * std::min(0.25f * onset_density, 1.0f), 0.0f, 1.0f);
}

}  // namespace tavren
