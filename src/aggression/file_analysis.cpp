// The aggression analysis of a file: decoding overlapped with the frames.
//
// A lone analysis decodes on a thread of its own, which mixes each block to
// mono and resamples it to 22050 Hz as it arrives (StreamResampler gives
// exactly what resample() of the whole signal gives), while the calling
// thread computes every frame whose samples are all there. Once the file
// ends, the last frames run on the worker pool. The samples, frames and
// evidence are those of load() followed by analyze_canonical_aggression():
// only the order of the work differs. Inside a batch (another aggression
// analysis running) files already share the cores, so a file is loaded whole
// and analysed after.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "aggression/analysis.hpp"
#include "aggression/shipped.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/signal_check.hpp"

namespace tavren {
namespace {

constexpr std::size_t kPad = kAnalysisFft / 2;

// Samples handed from the decoding thread to the analysing one.
struct Handover {
  std::mutex mutex;
  std::condition_variable ready;
  std::vector<float> pending;  // 22050 Hz mono samples not yet taken
  bool done = false;
  std::atomic<bool> done_flag{false};  // `done`, readable without the lock
  bool stop = false;  // set by the analysing side: stop decoding
  std::optional<TavrenError> error;
};

// Decodes `path` into `h`; runs on its own thread.
void decode_into(const std::string& path, Handover& h) {
  std::unique_ptr<StreamResampler> resampler;
  std::vector<float> mono, out;
  auto sink = [&](const AudioShape& shape,
                  std::span<const float> block) -> std::optional<TavrenError> {
    {
      std::lock_guard<std::mutex> lock(h.mutex);
      if (h.stop) return TavrenError::invalid_audio("analysis stopped");
    }
    if (!resampler) {
      auto made = StreamResampler::create(shape.sample_rate, AGGRESSION_SAMPLE_RATE);
      if (!made) return std::move(made.error());
      resampler = std::move(*made);
    }
    // The mean of each frame's channels: their float sum in channel order,
    // divided by the count, as the decoders reduce a file to mono.
    const std::size_t channels = shape.channels;
    const std::size_t frames = block.size() / channels;
    const float count = static_cast<float>(channels);
    mono.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const float* f = block.data() + i * channels;
      float sum = f[0];
      for (std::size_t c = 1; c < channels; ++c) sum += f[c];
      mono[i] = channels == 1 ? sum : sum / count;
    }
    out.clear();
    if (auto r = resampler->push(FloatView(mono), out); !r) return std::move(r.error());
    std::lock_guard<std::mutex> lock(h.mutex);
    h.pending.insert(h.pending.end(), out.begin(), out.end());
    h.ready.notify_one();
    return std::nullopt;
  };
  std::optional<TavrenError> error;
  try {
    auto shape = read_audio_blocks(path, sink);
    if (!shape) {
      error = std::move(shape.error());
    } else if (resampler) {
      out.clear();
      if (auto r = resampler->finish(out); !r) error = std::move(r.error());
    }
  } catch (const std::bad_alloc&) {
    error = TavrenError::decode(path + ": out of memory");
  }
  std::lock_guard<std::mutex> lock(h.mutex);
  if (error) {
    h.error = std::move(error);
  } else {
    h.pending.insert(h.pending.end(), out.begin(), out.end());
  }
  h.done = true;
  h.done_flag.store(true, std::memory_order_relaxed);
  h.ready.notify_one();
}

// Joins the decoding thread on every way out of the analysis.
class DecodingThread {
 public:
  DecodingThread(const std::string& path, Handover& h)
      : h_(h), thread_([&path, &h] { decode_into(path, h); }) {}
  ~DecodingThread() {
    {
      std::lock_guard<std::mutex> lock(h_.mutex);
      h_.stop = true;
    }
    thread_.join();
  }
  DecodingThread(const DecodingThread&) = delete;
  DecodingThread& operator=(const DecodingThread&) = delete;

 private:
  Handover& h_;
  std::thread thread_;
};

Result<AggressionEvidence> evidence_of_loaded(const std::string& path) {
  auto signal = load(path, AGGRESSION_SAMPLE_RATE, true, 0.0f, 0.0f);
  if (!signal) return fail(std::move(signal.error()));
  return canonical_aggression_evidence(FloatView(signal->samples));
}

Result<AggressionEvidence> evidence_streaming(const std::string& path, const AnalysisCache& cache) {
  Handover h;
  std::vector<float> padded(kPad, 0.0f);  // 1024 zeros, then the samples as they come
  std::vector<FrameResult> frames;
  SquareSum squares;
  std::optional<TavrenError> bad_sample;
  std::size_t n = 0;
  std::vector<float> taken;
  {
    DecodingThread decoder(path, h);
    FrameScratch scratch;
    for (;;) {
      bool finished;
      {
        std::unique_lock<std::mutex> lock(h.mutex);
        h.ready.wait(lock, [&] { return h.done || !h.pending.empty(); });
        taken.swap(h.pending);
        h.pending.clear();
        finished = h.done;
      }
      if (!taken.empty()) {
        const FloatView piece(taken);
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
        squares.add(piece);
        padded.insert(padded.end(), taken.begin(), taken.end());
        n += taken.size();
        taken.clear();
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
          if (h.done_flag.load(std::memory_order_relaxed)) break;
        }
      }
      if (finished) break;
    }
  }
  if (h.error) return fail(std::move(*h.error));
  // Nothing decoded: load() has its own word for an empty file.
  if (n == 0) return evidence_of_loaded(path);
  if (bad_sample) return fail(std::move(*bad_sample));

  padded.resize(padded.size() + kPad, 0.0f);
  const std::size_t done = frames.size();
  frames.resize(n / kAnalysisHop + 1);
  compute_frames(padded.data(), cache, false, true, done, frames.size(), frames, true, false);
  add_sampled_dissonance(padded.data(), cache, frames);
  const double mean_sq = squares.mean();
  return evidence_from_frames(gather_frames(frames, false, true), cache, n, mean_sq);
}

}  // namespace

Result<AggressionAnalysis> analyze_aggression_file(const std::string& path) {
  const ActiveAnalysis active;
  const Result<AnalysisCache>& tables = aggression_tables();
  if (!tables) return fail(tables.error());
  auto evidence = active.sole() ? evidence_streaming(path, *tables) : evidence_of_loaded(path);
  if (!evidence) return fail(std::move(evidence.error()));
  return score_evidence(*evidence, shipped_rank_model());
}

}  // namespace tavren
