// Per-frame descriptors of the track analysis and their summary statistics.
//
// The analysis transforms each 2048-sample frame once (periodic Hann, hop
// 512) and reduces it to a FrameResult. The tables it needs for one sample
// rate live in an AnalysisCache, built once per thread and rate.
// Thread-safety: an AnalysisCache is read-only once built; compute_frame
// writes only its scratch and its result, so frames run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fft/fft.hpp"
#include "core/matrix.hpp"
#include "core/spectrum/transforms.hpp"
#include "core/view.hpp"
#include "filters/mel.hpp"
#include "tonal/spectral_peak.hpp"

namespace tavren {

inline constexpr std::size_t kAnalysisFft = 2048;
inline constexpr std::size_t kAnalysisHop = 512;
inline constexpr std::size_t kAnalysisBins = kAnalysisFft / 2 + 1;
inline constexpr std::size_t kMelBands = 128;
inline constexpr std::size_t kChromaBins = 12;
inline constexpr std::size_t kMfccCount = 13;
inline constexpr std::size_t kContrastBands = 6;

struct AnalysisCache {
  SparseFilterbank mel;     // 128 rows over 1025 bins, slaney, 0 .. sr/2
  SparseFilterbank chroma;  // 12 rows, tuning 0
  std::array<std::pair<std::size_t, std::size_t>, kContrastBands> contrast_bands{};
  std::vector<float> bin_frequencies;  // 1025 values, sr*k/2048
  std::vector<float> window;           // periodic Hann, 2048
  FloatMatrix dct;                     // 13 x 128 orthonormal DCT-II
  std::size_t n_fft = kAnalysisFft;
  std::uint32_t sample_rate = 0;
  std::size_t n_bands = kMelBands;
  std::array<float, 4> harmonic_weights{1.0f, 0.5f, 0.33333334f, 0.25f};
  std::size_t hf_first_bin = kAnalysisBins;  // first bin at or above 4000 Hz
  // Bins from 40 to 5000 Hz, where the spectral peaks are looked for.
  std::size_t peak_first_bin = 0, peak_end_bin = kAnalysisBins;
  PowerDb mel_db{1e-10f, 0.0f};  // the mel decibels: power_db(1, 1e-10)
};

// Tables for one sample rate (sr > 0).
Result<AnalysisCache> build_analysis_cache(std::uint32_t sr);

struct FrameResult {
  std::array<float, kMelBands> mel{};                        // decibels, before the 80 dB clip
  float mel_peak = -std::numeric_limits<float>::infinity();  // the largest of mel
  std::array<float, kChromaBins> chroma{};
  std::array<float, kChromaBins> hpcp{};
  float centroid = 0.0f;
  float rms = 0.0f;
  float bandwidth = 0.0f;
  float rolloff = 0.0f;
  float flatness = 0.0f;
  std::array<float, kContrastBands + 1> contrast{};
  float dissonance = 0.0f;
  float crest_db = 0.0f;
  float hf_ratio = 0.0f;
  float hf_flatness = 0.0f;
  float hf_power = 0.0f;
  float peak_concentration = 0.0f;
};

// Buffers one thread reuses from frame to frame.
struct FrameScratch {
  std::vector<float> windowed;
  std::vector<cf32> spectrum;
  std::vector<float> power;
  std::vector<float> magnitude;
  std::vector<SpectralPeak> peaks;
  FrameScratch();
};

// Descriptors of the 2048 raw samples at `x`: always rms, centroid and the
// mel powers in decibels with their peak (each frame converts its own, so
// the conversion runs with the frames; the 80 dB clip needs the whole
// series and waits for gather_frames). `extended` adds bandwidth, rolloff, flatness, chroma, the
// seven contrast values, hpcp and dissonance; `aggression` adds bandwidth,
// the first five contrast values, dissonance and the five aggression values
// (crest_db, hf_ratio, hf_flatness, hf_power, peak_concentration).
// Without `with_dissonance` an aggression-only frame (extended false) skips
// the spectral peaks and leaves dissonance 0: the aggression evidence reads
// the dissonance of a few dozen frames only, which are then computed again
// with it.
void compute_frame(const AnalysisCache& cache, const float* x, bool extended, bool aggression,
                   FrameScratch& scratch, FrameResult& out, bool with_dissonance = true);

// Everything the frames of one signal give, gathered in frame order; the
// series a flag did not ask for stay empty.
struct FrameSeries {
  std::size_t n = 0;
  std::vector<float> rms, centroid;
  std::vector<float> bandwidth, dissonance;  // extended or aggression
  std::vector<float> rolloff, flatness;      // extended
  std::vector<float> crest_db, hf_ratio, hf_flatness, hf_power, peak_concentration;  // aggression
  FloatMatrix mel;       // 128 x n, decibels (power_db with ref 1, amin 1e-10), clipped
                         // 80 dB below the series' peak
  float mel_peak = -std::numeric_limits<float>::infinity();  // that peak
  FloatMatrix chroma;    // 12 x n, extended
  FloatMatrix hpcp;      // 12 x n, extended
  FloatMatrix contrast;  // 7 x n, extended or aggression (row 6 extended only)
};

// Frames y (n = len/512 + 1 frames of 2048 samples over y padded with 1024
// zeros each side) and computes each with compute_frame. With `parallel`
// the frames run on the worker pool from 32 frames on; without it they all
// run on the calling thread. Each thread reuses its own scratch buffers.
FrameSeries analyse_frames(FloatView y, const AnalysisCache& cache, bool extended, bool aggression,
                           bool parallel);

// Frames [t0, t1) of a padded signal (1024 zeros, the samples, 1024 zeros;
// frame t starts at padded + 512 t) into frames[t], which must exist; with
// `parallel` on the worker pool from 32 frames on.
void compute_frames(const float* padded, const AnalysisCache& cache, bool extended, bool aggression,
                    std::size_t t0, std::size_t t1, std::vector<FrameResult>& frames, bool parallel,
                    bool with_dissonance = true);

// The series of computed frames, in frame order; the mel decibels clipped
// 80 dB below the largest of all frames, as clip_below_peak would.
FrameSeries gather_frames(const std::vector<FrameResult>& frames, bool extended, bool aggression);

// Room for the frames of a signal of `samples` samples, for a caller that
// appends them as the signal arrives: only a hint (a failed reservation
// leaves the vector to grow).
void reserve_frames(std::vector<FrameResult>& frames, std::size_t samples);

// y with 1024 zeros before and after it: the signal the frames read.
std::vector<float> padded_signal(FloatView y);

// The cepstral coefficients (rows of `dct`) of the mean decibel frame of
// `mel_db` (bands x frames), in double: the DCT is linear, so this is the
// mean over frames of each frame's cepstrum.
std::vector<float> mean_cepstrum(const FloatMatrix& mel_db, const FloatMatrix& dct);

// The level, in decibels, below which the record's cepstrum and onsets read
// the mel decibels as silent: 60 dB below the series' peak. Between 60 and
// 80 dB down lie quiet high bands that lossy codecs keep or drop frame by
// frame (spectral holes, pre-echo, noise substitution); read there, the same
// recording stored as MP3, AAC, Opus or Vorbis gave other cepstral means and
// other weak onsets than its lossless copy. The beat tracker keeps the full
// 80 dB range.
inline constexpr float kCodecRobustRangeDb = 60.0f;
float codec_robust_floor(const FrameSeries& s);

// mean_cepstrum of the mel decibels with every value below `floor` read as
// `floor` (a NaN stays NaN).
std::vector<float> mean_cepstrum_above(const FloatMatrix& mel_db, const FloatMatrix& dct,
                                       float floor);

// Onset envelope from a mel decibel matrix (bands x frames): three leading
// zeros, then for each frame t >= 1 the mean over bands of max(0, D[b][t] -
// D[b][t-1]); n_frames + 2 values (three zeros for fewer than two frames).
std::vector<float> onset_envelope(const FloatMatrix& mel_db);

// onset_envelope of the mel decibels with every value below `floor` read as
// `floor`.
std::vector<float> onset_envelope_above(const FloatMatrix& mel_db, float floor);

// 20 log10 of the 95th over the 5th percentile of the frame RMS values above
// 1e-10; 0 with ten or fewer such frames.
float dynamic_range_db(const std::vector<float>& rms);

// Leading and trailing silence in seconds from the frame RMS series: a frame
// sounds at rms >= 0.001; silence ends where a run of min(n, 3) sounding
// frames begins.
std::pair<float, float> silence_offsets(const std::vector<float>& rms, std::uint32_t sr);

// Confidence in the tempo from the best candidate's score, the agreement of
// bpm with the beat count (octave errors agree) and the onset density.
float bpm_confidence(std::optional<float> best_score, float bpm, std::size_t n_beats,
                     float duration_sec, float onset_density);

}  // namespace tavren
