// The aggression analysis: a dedicated short-time analysis of a mono signal
// at 22050 Hz, its per-frame descriptors summarised into the 34 evidence
// values (evidence.hpp), scored by the shipped rank model (score.hpp).
//
// Frames: 2048 samples (periodic Hann), hop 512, the signal padded with 1024
// zeros each side, F = n/512 + 1 frames for n samples. Each frame gives the
// 128 mel powers, centroid, rms, bandwidth, five spectral contrasts, the
// peak dissonance, crest (dB), high-frequency ratio, flatness and power
// (bins from 4000 Hz) and the share of the 8 strongest bins in the power.
// The frames of an analysis run on the worker pool only while it is the
// only aggression analysis running (and from 32 frames on): a batch of
// files parallelises over files instead of nesting frame loops.
//
// Errors: InvalidAudio "signal must contain at least one sample", "signal
// sample at index {} is not finite" (first one), or the out-of-range sample
// text of core/audio/signal_check.hpp; the beat tracker's and onset
// picker's errors; the scorer's ModelErrors; the file readers' errors for
// a file. Never a partial result.
//
// Thread-safety: reentrant; the tables are built once per process and then
// only read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "aggression/evidence.hpp"
#include "aggression/score.hpp"
#include "aggression/statistics.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {

inline constexpr std::uint32_t AGGRESSION_SAMPLE_RATE = 22050;
// The rank model of version 3's layout, retrained (v4) on music stored as
// users store it (44.1 to 96 kHz, lossless and lossy codecs, mono and
// stereo) with trees fitted to a graded target, so its scores differ from
// v3.1's for every file.
inline constexpr const char* AGGRESSION_MODEL_ID = "aggression-rank-v4-sr22050";

// What the evidence is built from: the per-frame series of one analysis at
// 22050 Hz (all F long), the onset envelope (F + 2 values), the beats and
// tempo from it, the picked-onset count, and the frame means. Both the
// dedicated analysis and the track-analysis pipeline fill one, so both give
// evidence by the same rules.
struct AggressionEvidenceInputs {
  std::size_t n_samples = 0;  // samples of the analysed signal
  double mean_square = 0.0;   // mean of its squared samples
  std::span<const float> rms, dissonance, crest_db, hf_ratio, hf_flatness, hf_power,
      peak_concentration;
  std::span<const float> onset_envelope;
  std::span<const std::size_t> beats;
  float bpm = 0.0f;
  std::size_t n_onsets = 0;
  float timbre_c0_mean = 0.0f;  // cepstral coefficients 0 and 2 of the mean mel dB frame
  float timbre_c2_mean = 0.0f;
  std::array<float, 5> contrast_mean{};
  float rms_mean = 0.0f;
  float centroid_mean = 0.0f;
  float bandwidth_mean = 0.0f;
};

// The mean of the squared samples of a signal given in pieces, summed in
// double; the result does not depend on how the signal was split.
struct SquareSum {
  std::array<double, 4> lanes{};
  std::uint64_t count = 0;
  void add(FloatView y);
  double mean() const;  // 0 for no samples
};

// The mean of the squared samples of y (0 for none).
double mean_square(FloatView y);

// `in` with the per-frame series of `frames` (computed with the aggression
// flag) and the onset envelope: the fields both producers fill alike.
void set_frame_series(AggressionEvidenceInputs& in, const FrameSeries& frames,
                      std::span<const float> onset_envelope);

// The 34 evidence values of `in` (durations in seconds at 22050 Hz).
AggressionEvidence build_aggression_evidence(const AggressionEvidenceInputs& in);

// Counts a running aggression analysis from construction to destruction
// and tells whether it started as the only one (then its frames may use the
// worker pool; otherwise the running analyses already share it).
class ActiveAnalysis {
 public:
  ActiveAnalysis();
  ~ActiveAnalysis();
  ActiveAnalysis(const ActiveAnalysis&) = delete;
  ActiveAnalysis& operator=(const ActiveAnalysis&) = delete;
  bool sole() const { return sole_; }

 private:
  bool sole_;
};

// The frame tables at 22050 Hz, built once per process.
const Result<AnalysisCache>& aggression_tables();

// Computes frames [done, frames.size()) of a padded signal with the
// aggression flag, and the dissonance of exactly the frames
// aggression_evenly_sample reads: in the same pass for those from `done` on,
// by computing again those before `done` (computed without it). With
// `parallel` on the worker pool.
void finish_frames(const float* padded, const AnalysisCache& cache, std::size_t done,
                   std::vector<FrameResult>& frames, bool parallel);

// The evidence of frames computed with the aggression flag at 22050 Hz (the
// beats, onsets and statistics after the frames) of a signal of n_samples
// samples whose mean square is mean_sq.
Result<AggressionEvidence> evidence_from_frames(FrameSeries&& frames, const AnalysisCache& cache,
                                                std::size_t n_samples, double mean_sq);

// The evidence of a mono signal at 22050 Hz from the dedicated analysis.
Result<AggressionEvidence> canonical_aggression_evidence(FloatView y);

// The evidence of `y` (mono, 22050 Hz) scored by the shipped rank model.
Result<AggressionAnalysis> analyze_canonical_aggression(FloatView y);

// `y` at `sr` Hz resampled to 22050 Hz when sr differs, then analysed as
// above. Errors first: InvalidParameter `sr` for 0 ("sample rate must be
// greater than zero") or a rate outside the plausible audio rates (a rate
// of a few Hz would make the 22050 Hz copy enormous); the resampler's.
Result<AggressionAnalysis> analyze_aggression_signal(FloatView y, std::uint32_t sr);

// The whole file at `path` decoded to mono at 22050 Hz (as load() gives it),
// then analysed as above; the reader's error is returned unchanged. When no
// other aggression analysis runs, the frames are computed while the file is
// still decoding, on the calling thread beside a decoding thread; the result
// is the same. (file_analysis.cpp)
Result<AggressionAnalysis> analyze_aggression_file(const std::string& path);

}  // namespace tavren
