#include "analyze/file.hpp"

#include <oneapi/tbb/parallel_invoke.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <span>

#include "aggression/analysis.hpp"
#include "analyze/pipeline.hpp"
#include "core/audio/decode.hpp"
#include "core/audio/decoded.hpp"
#include "core/audio/load.hpp"
#include "core/audio/resample.hpp"
#include "core/audio/stream_load.hpp"
#include "loudness_ext/loudness.hpp"
#include "loudness_ext/r128.hpp"

namespace tavren {
namespace {

// File analyses running in this process: one alone has the cores to itself
// and streams; in a batch, files already keep the cores busy.
std::atomic<int> FILE_ANALYSES{0};

class RunningAnalysis {
 public:
  RunningAnalysis() : alone_(FILE_ANALYSES.fetch_add(1) == 0) {}
  ~RunningAnalysis() { FILE_ANALYSES.fetch_sub(1); }
  RunningAnalysis(const RunningAnalysis&) = delete;
  RunningAnalysis& operator=(const RunningAnalysis&) = delete;
  bool alone() const { return alone_; }

 private:
  bool alone_;
};

// The record's decode_warnings from what decoding tolerated: none for a
// clean decode.
void attach_decode_warnings(TrackAnalysis& rec, const DecodeReport& report) {
  std::vector<std::string> warnings = report.warnings();
  if (!warnings.empty()) rec.decode_warnings = std::move(warnings);
}

// The record's replaygain_db and true_peak_db: ReplayGain 2.0 of the file
// and its true peak, measured from its decoded blocks before they are
// reduced to mono (every channel at the file's own rate, weighted by its
// speaker mask, both gates), as r128_measure_file measures them: the gain
// and the peak a player applies together. A file the gated measure does not
// take (more than six channels, below 8 kHz) is still analysed, without a
// gain and with the analysis signal's peak; silence has no gain. Blocks come
// from one thread; apply() runs after the last block.
class ReplayGainMeter {
 public:
  // Feeds one decoded block; never stops decoding.
  std::optional<TavrenError> observe(const AudioShape& shape, std::span<const float> block) {
    if (!started_) start(shape, R128Handoff::Push);
    if (meter_) meter_->push(block);
    return std::nullopt;
  }
  // For a decoder on a thread of its own: its blocks go straight into the
  // meter, which only copies and cuts them there; drain(), on the thread that
  // applies the measurement, hands the finished segments to the pool, so the
  // meter's tasks go to that thread's pool arena. Tasks spawned from the
  // decoding thread could wait for a worker that never comes (on one core the
  // pool has none) while the analysis waits for them.
  BlockSink queue_sink() {
    return [this](const AudioShape& shape,
                  std::span<const float> block) -> std::optional<TavrenError> {
      if (!started_) {
        std::lock_guard<std::mutex> lock(start_mutex_);
        start(shape, R128Handoff::Dispatch);
      }
      if (meter_) meter_->push(block);
      return std::nullopt;
    };
  }
  void drain() {
    R128Meter* meter = nullptr;
    {
      std::lock_guard<std::mutex> lock(start_mutex_);
      if (meter_) meter = &*meter_;
    }
    if (meter) meter->dispatch();
  }
  // Takes the measurement of a whole file made elsewhere.
  void set(Result<R128Measurement> m) {
    started_ = true;
    meter_.reset();
    if (m) measured_ = std::move(*m);
  }
  // Puts the measurement of every block fed into `rec`; call once decoding
  // has ended cleanly. `signal` is the analysis signal: a file the meter
  // does not take gets its true peak.
  void apply(TrackAnalysis& rec, FloatView signal) {
    if (meter_) {
      measured_ = meter_->finish();
      meter_.reset();
    }
    if (!measured_) {
      rec.replaygain_db.reset();
      rec.true_peak_db = true_peak_db(signal);
      return;
    }
    rec.replaygain_db = measured_->replaygain_db;
    rec.true_peak_db = measured_->true_peak_dbtp;
  }

 private:
  void start(const AudioShape& shape, R128Handoff handoff) {
    started_ = true;
    auto weights = r128_channel_weights(shape.channels, shape.channel_mask);
    if (!weights || shape.sample_rate < R128_MIN_RATE) return;
    auto made = R128Meter::create(shape.channels, shape.sample_rate, *weights, handoff);
    if (made) meter_.emplace(std::move(*made));
  }

  // With a decoding thread, that thread alone starts and pushes; the lock
  // publishes the meter to drain().
  bool started_ = false;
  std::optional<R128Meter> meter_;
  std::mutex start_mutex_;
  std::optional<R128Measurement> measured_;
};

// load_with_tags(path, sr, mono, want_tags, 0, 0), with `meter` (when given)
// fed every channel of the decoded blocks on the way. Without tags the file
// is read block by block and reduced to mono here exactly as the readers
// reduce it, so the samples are load_with_tags' own. With tags (which only
// the whole decode gives) the file is measured by a second reading beside
// the whole decode.
Result<LoadedSignal> load_measured(const std::string& path, std::uint32_t sr, bool want_tags,
                                   ReplayGainMeter* meter) {
  if (!meter || (sr != 0 && !plausible_rate(sr)))
    return load_with_tags(path, sr, true, want_tags, 0.0f, 0.0f);
  if (want_tags) {
    Result<LoadedSignal> sig = fail(TavrenError::invalid_audio("not loaded"));
    Result<R128Measurement> measured = fail(TavrenError::invalid_audio("not measured"));
    oneapi::tbb::parallel_invoke(
        [&] { sig = load_with_tags(path, sr, true, want_tags, 0.0f, 0.0f); },
                                 [&] { measured = r128_measure_file(path); });
    if (sig) meter->set(std::move(measured));
    return sig;
  }
  LoadedSignal out;
  std::vector<float> mono;
  const BlockSink sink = [&](const AudioShape& shape,
                             std::span<const float> block) -> std::optional<TavrenError> {
    if (auto e = meter->observe(shape, block)) return e;
    const std::size_t c = shape.channels, n = block.size() / c;
    if (mono.empty() && shape.expected_frames > 0 && shape.expected_frames < (1ull << 34))
      mono.reserve(static_cast<std::size_t>(shape.expected_frames) + 1);
    if (c == 1) {
      mono.insert(mono.end(), block.begin(), block.end());
      return std::nullopt;
    }
    // The readers' mono reduction: the float sum of a frame's samples in
    // channel order, / C.
    const float count = static_cast<float>(c);
    const std::size_t base = mono.size();
    mono.resize(base + n);
    for (std::size_t i = 0; i < n; ++i) {
      const float* frame = block.data() + i * c;
      float sum = frame[0];
      for (std::size_t k = 1; k < c; ++k) sum += frame[k];
      mono[base + i] = sum / count;
    }
    return std::nullopt;
  };
  auto shape = read_audio_blocks(path, sink, ChannelMix::Interleaved, &out.report);
  if (!shape) return fail(std::move(shape.error()));
  // A file without samples: the whole load has its own word for it.
  if (mono.empty()) return load_with_tags(path, sr, true, false, 0.0f, 0.0f);
  const std::uint32_t rate = shape->sample_rate;
  out.sample_rate = sr != 0 ? sr : rate;
  if (out.sample_rate != rate) {
    auto resampled = resample(FloatView(mono), rate, out.sample_rate);
    if (!resampled) return fail(std::move(resampled.error()));
    out.samples = std::move(*resampled);
  } else {
    out.samples = std::move(mono);
  }
  return out;
}

// The analysis of a file decoded whole first.
Result<TrackAnalysis> analyze_loaded(const std::string& path, std::uint32_t sr,
                                     const AnalysisConfig& config, bool want_tags,
                                     ReplayGainMeter* meter) {
  auto sig = load_measured(path, sr, want_tags, meter);
  if (!sig) return fail(std::move(sig.error()));
  auto rec = analyze_signal(FloatView(sig->samples), sig->sample_rate, config);
  if (!rec) return rec;
  rec->tags = std::move(sig->tags);
  if (meter) meter->apply(*rec, FloatView(sig->samples));
  attach_decode_warnings(*rec, sig->report);
  return rec;
}

// The analysis of a file while it decodes: a thread decodes, mixes and
// resamples (StreamingLoad) while this one computes every frame whose 2048
// samples have arrived; once the file has ended the frames left run on the
// worker pool and the analysis goes on as for a loaded signal. The samples
// and frames are those of the loaded path, so the record is the same; only
// the order of the work differs. Any failure of the streamed load is
// reported as the loaded path reports it.
Result<TrackAnalysis> analyze_streaming(const std::string& path, std::uint32_t sr,
                                        const AnalysisConfig& config, ReplayGainMeter* meter) {
  constexpr std::size_t pad = kAnalysisFft / 2;
  const bool extended = config.needs_extended();
  const bool aggression = config.needs_aggression();
  std::vector<float> padded(pad, 0.0f);  // 1024 zeros, then the samples as they come
  std::vector<FrameResult> frames;
  std::shared_ptr<const AnalysisCache> cache;
  std::optional<LoudnessAccumulator> loudness;
  std::size_t measured = pad;  // the samples before this index are in `loudness`
  std::optional<TavrenError> error;
  DecodeReport report;
  std::uint32_t rate = 0;
  {
    StreamingLoad load(path, sr, meter ? meter->queue_sink() : BlockSink());
    FrameScratch scratch;
    for (bool ended = false; !ended;) {
      ended = load.wait_append(padded);
      if (meter) meter->drain();
      if (const std::size_t expected = load.reserve_expected(padded, 2 * pad))
        reserve_frames(frames, expected);
      rate = load.sample_rate();
      if (rate == 0 || !plausible_rate(rate)) continue;  // the analysis reports it
      // The integrated loudness is a serial filter: it runs here, piece by
      // piece, instead of after the file.
      if (!loudness) loudness.emplace(rate);
      loudness->add(FloatView(padded.data() + measured, padded.size() - measured));
      measured = padded.size();
      if (ended) break;
      if (!cache) {
        auto tables = analysis_cache_for(rate);
        if (!tables) continue;  // the analysis reports it
        cache = std::move(*tables);
      }
      // Every frame whose samples have all arrived, in runs of 32, until the
      // file ends: the frames left then run on the worker pool.
      while ((frames.size() + 4) * kAnalysisHop <= padded.size() && !load.decoding_ended()) {
        for (std::size_t run = 0; run < 32 && (frames.size() + 4) * kAnalysisHop <= padded.size();
             ++run) {
          const std::size_t t = frames.size();
          frames.emplace_back();
          compute_frame(*cache, padded.data() + t * kAnalysisHop, extended || aggression,
                        aggression, scratch, frames.back());
        }
      }
    }
    if (load.error()) error = *load.error();
    report = load.report();
    rate = load.sample_rate();
  }
  // The readers fail a streamed file exactly as a loaded one.
  if (error) return fail(std::move(*error));
  const std::size_t n = padded.size() - pad;
  // Nothing decoded: the loaded path has its own word for an empty file.
  if (n == 0 || rate == 0) return analyze_loaded(path, sr, config, false, nullptr);
  const std::size_t done = cache && rate == cache->sample_rate ? frames.size() : 0;
  std::optional<float> lufs;
  if (loudness && measured == padded.size()) lufs = loudness->lufs();
  auto rec = analyze_streamed_signal(padded, n, rate, config, frames, done, lufs);
  if (!rec) return rec;
  if (meter) meter->apply(*rec, FloatView(padded.data() + pad, n));
  attach_decode_warnings(*rec, report);
  return rec;
}

// The native signal at `to` Hz: a view of it when the rates agree, else a
// resampled copy held in `storage`.
Result<FloatView> at_rate(const std::vector<float>& native, std::uint32_t from, std::uint32_t to,
                          std::vector<float>& storage) {
  if (from == to) return FloatView(native);
  auto y = resample(FloatView(native), from, to);
  if (!y) return fail(std::move(y.error()));
  storage = std::move(*y);
  return FloatView(storage);
}

}  // namespace

FileBatchScope::FileBatchScope() { FILE_ANALYSES.fetch_add(1); }
FileBatchScope::~FileBatchScope() { FILE_ANALYSES.fetch_sub(1); }

Result<TrackAnalysis> analyze_file(const std::string& path, std::uint32_t sr,
                                   const AnalysisConfig& config) {
  if (auto r = config.validate_features(); !r) return fail(std::move(r.error()));
  const bool want_tags = config.wants("tags");
  // The replay gain is the file's (all channels, native rate), measured on
  // the way from the decoder, not the analysis signal's.
  std::optional<ReplayGainMeter> gain_meter;
  std::optional<AnalysisConfig> file_config;
  if (config.wants("loudness")) {
    gain_meter.emplace();
    file_config.emplace(config);
    file_config->replaygain_from_signal = false;
  }
  ReplayGainMeter* const meter = gain_meter ? &*gain_meter : nullptr;
  const AnalysisConfig& cfg = file_config ? *file_config : config;

  // At 22050 Hz the analysis' own frames give the aggression evidence, so
  // asking for it changes nothing in how the file is read.
  if (!config.needs_aggression() || sr == AGGRESSION_SAMPLE_RATE) {
    // Alone, a file is analysed while it decodes, unless the analysis is
    // light (no extended frames) and the decoder can split the file across
    // the cores: then decoding first and analysing after is quicker. The
    // replay gain reads the decoded blocks, so with it one streamed decode
    // beats a split decode plus a second reading. Tags come with the whole
    // decode; a refused rate is refused before it.
    const RunningAnalysis running;
    const bool heavy = config.needs_extended() || config.needs_aggression() || meter;
    if (running.alone() && !want_tags && (sr == 0 || plausible_rate(sr)) &&
        (heavy || !decodes_in_segments(path)))
      return analyze_streaming(path, sr, cfg, meter);
    if (!config.needs_aggression())
      return analyze_loaded(path, sr, cfg, want_tags, meter);
  }

  // Aggression is defined at 22050 Hz: decode once at the native rate and
  // derive both signals from it.
  auto native = load_measured(path, 0, want_tags, meter);
  if (!native) return fail(std::move(native.error()));
  const std::uint32_t n_rate = native->sample_rate;
  const std::uint32_t target = sr != 0 ? sr : n_rate;
  std::vector<float> at_target, at_aggression;
  Result<TrackAnalysis> rec;
  FloatView analysed;
  if (target == AGGRESSION_SAMPLE_RATE) {
    auto y = at_rate(native->samples, n_rate, AGGRESSION_SAMPLE_RATE, at_aggression);
    if (!y) return fail(std::move(y.error()));
    analysed = *y;
    rec = analyze_signal(*y, AGGRESSION_SAMPLE_RATE, cfg);
  } else {
    auto analysis = at_rate(native->samples, n_rate, target, at_target);
    if (!analysis) return fail(std::move(analysis.error()));
    analysed = *analysis;
    auto aggression = at_rate(native->samples, n_rate, AGGRESSION_SAMPLE_RATE, at_aggression);
    if (!aggression) return fail(std::move(aggression.error()));
    rec = analyze_signal_with_precomputed_aggression(*analysis, target, *aggression, cfg);
  }
  if (!rec) return rec;
  rec->tags = std::move(native->tags);
  if (meter) meter->apply(*rec, analysed);
  attach_decode_warnings(*rec, native->report);
  return rec;
}

}  // namespace tavren
