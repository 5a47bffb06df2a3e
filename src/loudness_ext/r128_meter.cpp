// The segmented measurement of standard loudness: whole signals read in
// place and tracks pushed block by block (R128Meter).
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>

#include "loudness_ext/r128.hpp"
#include "loudness_ext/r128_internal.hpp"

namespace tavren {
namespace r128_detail {
namespace {

// Works queued on the pool while a track streams in; with more pending, the
// pushing thread measures the next work itself, so samples never pile up.
constexpr std::size_t QUEUED_WORKS = 2;

// Peaks only, of positions [begin, end) of a channel: channels of weight 0
// and the frames after the last block and window.
struct PeakRun {
  Source x;
  std::size_t begin = 0, end = 0;
  std::shared_ptr<const float[]> keep;
};

// One task: up to LANES lanes (segments of weighted channels in time order,
// channel after channel) and the peak runs that came with them.
struct Work {
  std::vector<Lane> lanes;
  std::vector<PeakRun> runs;
  Peaks peaks;  // out
};

// Measures a track cut into segments. Streaming, push() copies interleaved
// frames into a buffer that starts at the current segment's lead; once the
// frames reach a block past the segment's end (so every edge inside it is
// final), the buffer goes to the segment's lanes and the next segment's
// buffer starts with a copy of the overlap. Every LANES lanes make a work for
// the pool. finish() cuts what remains with the final length, also for a
// whole signal given as views (then nothing is copied), waits for the works
// and sums the cells of each block and window. Cells and peaks are gathered
// by position, so nothing depends on the schedule or on the block sizes.
// Handed over at dispatch() (R128Handoff::Dispatch), push() only copies and
// cuts: the finished segments wait, under ready_mutex_, for dispatch() or
// finish() on the measuring thread to make works of them.
class Measurement {
 public:
  Measurement(std::uint32_t channels, std::uint32_t sr, std::span<const double> weights,
              R128Handoff handoff = R128Handoff::Push)
      : deferred_(handoff == R128Handoff::Dispatch),
        channels_(channels),
        sr_(sr),
        weights_(weights.begin(), weights.end()),
        k_(k_coefficients(sr)),
        grid_(sr),
        lead_(samples_of(SEGMENT_LEAD_SEC, sr)) {
    seg_end_ = grid_.cut_after(0, NONE);
    target_ = seg_end_ + grid_.block;
  }
  Measurement(std::span<const FloatView> views, std::uint32_t sr, std::span<const double> weights)
      : Measurement(static_cast<std::uint32_t>(views.size()), sr, weights) {
    views_.assign(views.begin(), views.end());
    frames_ = views.empty() ? 0 : views[0].size;
  }
  Measurement(const Measurement&) = delete;
  Measurement& operator=(const Measurement&) = delete;
  ~Measurement() {
    group_.cancel();
    try {
      group_.wait();
    } catch (...) {  // a failed work of a measurement nobody finishes
    }
  }

  void push(std::span<const float> interleaved) {
    invariant(views_.empty() && !finished_, "samples pushed to a finished loudness measurement");
    invariant(interleaved.size() % channels_ == 0, "loudness block of partial frames");
    const float* p = interleaved.data();
    std::size_t left = interleaved.size() / channels_;
    while (left > 0) {
      if (!pending_) pending_ = allocate(target_ - pending_first_);
      const std::size_t take = std::min(left, target_ - frames_);
      std::memcpy(pending_.get() + (frames_ - pending_first_) * channels_, p,
                  take * channels_ * sizeof(float));
      frames_ += take;
      p += take * channels_;
      left -= take;
      if (frames_ == target_) close_segment();
    }
  }

  R128Measurement finish() {
    invariant(!finished_, "loudness measurement finished twice");
    finished_ = true;
    const std::size_t n = frames_, region = grid_.region(n);
    for (std::size_t b = seg_begin_; b < region;) {
      const std::size_t e = grid_.cut_after(b, n);
      add_segment(b, e, n, [&](std::size_t c) { return final_source(c); }, pending_);
      b = e;
    }
    // The frames after the last block and window: peaks only.
    {
      std::lock_guard<std::mutex> lock(ready_mutex_);
      for (std::size_t c = 0; c < channels_ && region < n; ++c)
        runs_.push_back({final_source(c), region, n, pending_});
    }
    flush(true);
    group_.wait();
    pending_.reset();

    R128Measurement m;
    m.channels = channels_;
    m.sample_rate = sr_;
    m.duration_sec = static_cast<float>(static_cast<double>(n) / static_cast<double>(sr_));
    std::vector<std::vector<double>> cells(channels_);
    Peaks all;
    for (const auto& w : works_) {
      all.add(w->peaks);
      for (const Lane& l : w->lanes)
        cells[l.channel].insert(cells[l.channel].end(), l.cells.begin(), l.cells.end());
    }
    m.sample_peak = all.sample;
    m.true_peak = all.truep;

    std::vector<std::size_t> edges;  // ascending; cell j is [edges[j], edges[j + 1])
    for (std::size_t e = region > 0 ? 0 : NONE; e <= region; e = grid_.edge_from(e + 1, n))
      edges.push_back(e);
    for (std::size_t c = 0; c < channels_; ++c)
      invariant(weights_[c] == 0.0 || cells[c].size() + 1 == std::max<std::size_t>(edges.size(), 1),
                "loudness cells do not match the blocks");
    const auto index = [&](std::size_t pos) {
      return static_cast<std::size_t>(std::lower_bound(edges.begin(), edges.end(), pos) -
                                      edges.begin());
    };
    // Weighted mean square of a run of samples [a, a + len), from the cells.
    const auto energy = [&](std::size_t a, std::size_t len) {
      const std::size_t first = index(a), last = index(a + len);
      double z = 0.0;
      for (std::size_t c = 0; c < channels_; ++c) {
        if (weights_[c] == 0.0) continue;
        double sum = 0.0;
        for (std::size_t j = first; j < last; ++j) sum += cells[c][j];
        z += weights_[c] * (sum / static_cast<double>(len));
      }
      return std::isfinite(z) ? z : 0.0;  // a NaN or infinity reached the filter: silence
    };
    m.block_energies.resize(grid_.blocks(n));
    for (std::size_t j = 0; j < m.block_energies.size(); ++j)
      m.block_energies[j] = energy(j * grid_.hop, grid_.block);
    m.short_term_energies.resize(grid_.windows(n));
    for (std::size_t j = 0; j < m.short_term_energies.size(); ++j)
      m.short_term_energies[j] = energy(j * grid_.hop, grid_.window);
    summarise(m);
    return m;
  }

  std::size_t peak_held_samples() const { return peak_held_; }

  void dispatch() {
    invariant(!finished_, "loudness measurement dispatched after it finished");
    flush(false);
  }

 private:
  // Uninitialised interleaved frames, counted as held until released.
  std::shared_ptr<float[]> allocate(std::size_t frames) {
    const std::size_t n = frames * channels_;
    peak_held_ = std::max(peak_held_, held_.fetch_add(n) + n);
    std::atomic<std::size_t>* held = &held_;
    return std::shared_ptr<float[]>(new float[n], [held, n](float* p) {
      delete[] p;
      held->fetch_sub(n);
    });
  }

  // Channel c of the frames left when the signal is complete.
  Source final_source(std::size_t c) const {
    if (!views_.empty()) return {views_[c].data, views_[c].stride, 0, frames_, true};
    return {pending_.get() + c, static_cast<std::ptrdiff_t>(channels_), pending_first_, frames_,
            true};
  }

  // The lanes and peak runs of segment [b, e) of a signal of `frames` frames.
  template <class SourceOf>
  void add_segment(std::size_t b, std::size_t e, std::size_t frames, SourceOf source_of,
                   const std::shared_ptr<float[]>& keep) {
    std::lock_guard<std::mutex> lock(ready_mutex_);
    for (std::size_t c = 0; c < channels_; ++c) {
      if (weights_[c] != 0.0)
        lanes_.push_back({source_of(c), b, e, frames, c, keep, {}});
      else
        runs_.push_back({source_of(c), b, e, keep});
    }
  }

  // The frames reach a block past the current segment's end: its lanes take
  // the buffer, the next segment's buffer starts with its lead.
  void close_segment() {
    const std::shared_ptr<float[]> buffer = std::move(pending_);
    const std::size_t first = pending_first_;
    add_segment(
        seg_begin_, seg_end_, NONE,
        [&](std::size_t c) {
          return Source{buffer.get() + c, static_cast<std::ptrdiff_t>(channels_), first, frames_,
                        false};
        },
        buffer);
    seg_begin_ = seg_end_;
    seg_end_ = grid_.cut_after(seg_begin_, NONE);
    target_ = seg_end_ + grid_.block;
    const std::size_t reach = lead_ + PEAK_BEFORE;
    pending_first_ = seg_begin_ > reach ? seg_begin_ - reach : 0;
    pending_ = allocate(target_ - pending_first_);
    std::memcpy(pending_.get(), buffer.get() + (pending_first_ - first) * channels_,
                (frames_ - pending_first_) * channels_ * sizeof(float));
    if (!deferred_) flush(false);
  }

  // Hands full works to the pool; with `all`, everything that waits. Only
  // the measuring thread makes works; the lock covers the segments a
  // deferred push() may be adding meanwhile.
  void flush(bool all) {
    for (;;) {
      std::unique_ptr<Work> w;
      {
        std::lock_guard<std::mutex> lock(ready_mutex_);
        if (!(lanes_.size() >= LANES || (lanes_.empty() && runs_.size() >= LANES) ||
              (all && (!lanes_.empty() || !runs_.empty()))))
          return;
        w = std::make_unique<Work>();
        const std::size_t n_lanes = std::min(LANES, lanes_.size());
        const std::size_t n_runs = n_lanes > 0 ? runs_.size() : std::min(LANES, runs_.size());
        std::move(lanes_.begin(), lanes_.begin() + n_lanes, std::back_inserter(w->lanes));
        lanes_.erase(lanes_.begin(), lanes_.begin() + n_lanes);
        std::move(runs_.begin(), runs_.begin() + n_runs, std::back_inserter(w->runs));
        runs_.erase(runs_.begin(), runs_.begin() + n_runs);
      }
      Work* work = works_.emplace_back(std::move(w)).get();
      if (!all && queued_.load() >= QUEUED_WORKS) {
        run(*work);  // the pool is behind: measure here rather than hold more samples
        continue;
      }
      queued_.fetch_add(1);
      group_.run([this, work] {
        run(*work);
        queued_.fetch_sub(1);
      });
    }
  }

  // Each work starts from the largest peak the works before it found: a
  // value of this measurement, so the stretches it lets a work skip could
  // not have raised the result (the result never depends on the order).
  void run(Work& w) const {
    const float known = known_.load(std::memory_order_relaxed);
    if (!w.lanes.empty()) w.peaks = filter_lanes(w.lanes, k_, grid_, lead_, known);
    for (const PeakRun& r : w.runs)
      w.peaks.add(run_peaks(r.x, r.begin, r.end, std::max(known, w.peaks.known())));
    const float found = w.peaks.known();
    for (float seen = known_.load(std::memory_order_relaxed);
         found > seen && !known_.compare_exchange_weak(seen, found, std::memory_order_relaxed);) {
    }
    for (Lane& l : w.lanes) l.keep.reset();
    for (PeakRun& r : w.runs) r.keep.reset();
  }

  const bool deferred_;
  const std::uint32_t channels_, sr_;
  const std::vector<double> weights_;
  const KCoefficients k_;
  const Grid grid_;
  const std::size_t lead_;
  std::vector<FloatView> views_;  // a whole signal, read in place

  std::atomic<std::size_t> held_{0};  // samples allocated and not yet released
  std::size_t peak_held_ = 0;
  std::size_t frames_ = 0;                   // frames pushed (or viewed)
  std::size_t seg_begin_ = 0, seg_end_ = 0;  // the segment being filled
  std::size_t target_ = 0;                   // frames that close it
  std::shared_ptr<float[]> pending_;         // frames from pending_first_ on
  std::size_t pending_first_ = 0;
  std::mutex ready_mutex_;   // guards lanes_ and runs_
  std::vector<Lane> lanes_;  // waiting for a work
  std::vector<PeakRun> runs_;
  std::vector<std::unique_ptr<Work>> works_;  // in time order
  std::atomic<std::size_t> queued_{0};
  mutable std::atomic<float> known_{0.0f};  // the largest peak the works found so far
  bool finished_ = false;
  tbb::task_group group_;  // last: waited for before the rest goes
};

}  // namespace

R128Measurement measure_views(std::span<const FloatView> channels, std::uint32_t sr,
                              std::span<const double> weights) {
  return Measurement(channels, sr, weights).finish();
}

}  // namespace r128_detail

// The meter is a Measurement behind a pointer, so it can move.
struct R128Meter::Impl {
  r128_detail::Measurement m;
};

R128Meter::R128Meter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
R128Meter::R128Meter(R128Meter&&) noexcept = default;
R128Meter& R128Meter::operator=(R128Meter&&) noexcept = default;
R128Meter::~R128Meter() = default;

Result<R128Meter> R128Meter::create(std::uint32_t channels, std::uint32_t sr,
                                    std::span<const double> weights, R128Handoff handoff) {
  if (auto e = r128_detail::check_track(channels, sr, weights)) return fail(std::move(*e));
  return R128Meter(std::unique_ptr<Impl>(new Impl{{channels, sr, weights, handoff}}));
}

void R128Meter::push(std::span<const float> interleaved) { impl_->m.push(interleaved); }

void R128Meter::dispatch() { impl_->m.dispatch(); }

R128Measurement R128Meter::finish() { return impl_->m.finish(); }

std::size_t R128Meter::peak_held_samples() const { return impl_->m.peak_held_samples(); }

}  // namespace tavren
