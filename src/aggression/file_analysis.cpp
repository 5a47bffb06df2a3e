// The aggression analysis of a file: decoding overlapped with the frames.
//
// A lone analysis decodes on a thread of its own, which mixes each block to
// mono and resamples it to 22050 Hz as it arrives (StreamingLoad: the
// samples of load()), while the calling thread computes every frame whose
// samples are all there. Once the file
// ends, the last frames run on the worker pool. The samples, frames and
// evidence are those of load() followed by analyze_canonical_aggression():
// only the order of the work differs. Inside a batch (another aggression
// analysis running) files already share the cores, so a file is loaded whole
// and analysed after.
#include <oneapi/tbb/parallel_invoke.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "aggression/analysis.hpp"
#include "aggression/shipped.hpp"
#include "core/audio/decode.hpp"
#include "core/audio/load.hpp"
#include "core/audio/signal_check.hpp"
#include "core/audio/stream_load.hpp"

namespace tavren {
namespace {

constexpr std::size_t kPad = kAnalysisFft / 2;

Result<AggressionEvidence> evidence_of_loaded(const std::string& path) {
  auto signal = load(path, AGGRESSION_SAMPLE_RATE, true, 0.0f, 0.0f);
  if (!signal) return fail(std::move(signal.error()));
  return canonical_aggression_evidence(FloatView(signal->samples));
}

Result<AggressionEvidence> evidence_streaming(const std::string& path, const AnalysisCache& cache) {
  std::vector<float> padded(kPad, 0.0f);  // 1024 zeros, then the samples as they come
  std::vector<FrameResult> frames;
  SquareSum squares;
  std::optional<TavrenError> bad_sample, error;
  std::pair<std::size_t, std::size_t> last_piece{0, 0};  // offset in padded, length
  {
    StreamingLoad load(path, AGGRESSION_SAMPLE_RATE);
    FrameScratch scratch;
    for (bool finished = false; !finished;) {
      const std::size_t before = padded.size();
      finished = load.wait_append(padded);
      if (const std::size_t expected = load.reserve_expected(padded, 2 * kPad))
        reserve_frames(frames, expected);
      const FloatView piece(padded.data() + before, padded.size() - before);
      if (piece.empty()) continue;
      const std::size_t n = before - kPad;  // samples before this piece
      if (!bad_sample) {
        if (const std::size_t i = first_out_of_range(piece); i < piece.size) {
          // Reported once the file has decoded: a decoding error, which
          // load() would give first, takes precedence.
          bad_sample = std::isfinite(piece[i])
                           ? sample_magnitude_error(n + i, piece[i])
                           : TavrenError::invalid_audio("signal sample at index " +
                                                        std::to_string(n + i) + " is not finite");
        }
      }
      if (finished) {
        // The squares of the last piece are summed beside the last frames.
        last_piece = {before, piece.size};
      } else {
        squares.add(piece);
      }
      // While the file is still decoding, every frame whose 2048 samples
      // have all arrived, in runs of 32 frames; once decoding is over the
      // frames left run on the worker pool instead.
      while (!bad_sample && !finished && (frames.size() + 4) * kAnalysisHop <= padded.size()) {
        for (std::size_t run = 0; run < 32 && (frames.size() + 4) * kAnalysisHop <= padded.size();
             ++run) {
          const std::size_t t = frames.size();
          frames.emplace_back();
          compute_frame(cache, padded.data() + t * kAnalysisHop, false, true, scratch,
                        frames.back(), false);
        }
        if (load.decoding_ended()) break;
      }
    }
    error = load.error();
  }
  if (error) return fail(std::move(*error));
  const std::size_t n = padded.size() - kPad;
  // Nothing decoded: load() has its own word for an empty file.
  if (n == 0) return evidence_of_loaded(path);
  if (bad_sample) return fail(std::move(*bad_sample));

  padded.resize(padded.size() + kPad, 0.0f);
  const std::size_t done = frames.size();
  frames.resize(n / kAnalysisHop + 1);
  const FloatView last(padded.data() + last_piece.first, last_piece.second);
  oneapi::tbb::parallel_invoke([&] { squares.add(last); },
                               [&] { finish_frames(padded.data(), cache, done, frames, true); });
  const double mean_sq = squares.mean();
  return evidence_from_frames(gather_frames(frames, false, true), cache, n, mean_sq);
}

}  // namespace

Result<AggressionAnalysis> analyze_aggression_file(const std::string& path) {
  const Result<AnalysisCache>& tables = aggression_tables();
  if (!tables) return fail(tables.error());
  std::optional<Result<AggressionEvidence>> evidence;
  {
    // A file whose decoder splits it across the cores decodes quicker than
    // the frames could follow it on one thread: it is decoded first and
    // analysed after (outside this scope, so that its frames, alone, take
    // the pool).
    const ActiveAnalysis active;
    if (active.sole() && !decodes_in_segments(path))
      evidence.emplace(evidence_streaming(path, *tables));
  }
  if (!evidence) evidence.emplace(evidence_of_loaded(path));
  if (!*evidence) return fail(std::move(evidence->error()));
  return score_evidence(**evidence, shipped_rank_model());
}

}  // namespace tavren
