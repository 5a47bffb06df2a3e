#include "analyze/beat_times_stage.hpp"

#include <algorithm>
#include <span>

#include "beatgrid/beat_times.hpp"
#include "feature/analysis_frame.hpp"

namespace tavren {

void beat_times_stage(FloatView y, std::uint32_t sr, TrackAnalysis& rec) {
  std::vector<float> times = refine_beat_times(y, sr, kAnalysisHop, rec.beats);
  rec.grid_offset_sec = times.empty() ? 0.0f : times.front();
  if (rec.downbeats) {
    // Downbeats are beats of the grid: each takes its beat's refined time
    // (a frame that is no beat is refined on its own).
    std::vector<float> down;
    down.reserve(rec.downbeats->size());
    for (std::size_t frame : *rec.downbeats) {
      const auto it = std::lower_bound(rec.beats.begin(), rec.beats.end(), frame);
      if (it != rec.beats.end() && *it == frame) {
        down.push_back(times[static_cast<std::size_t>(it - rec.beats.begin())]);
      } else {
        const std::size_t one[] = {frame};
        down.push_back(refine_beat_times(y, sr, kAnalysisHop, one).front());
      }
    }
    rec.downbeat_times_sec = std::move(down);
  }
  rec.beat_times_sec = std::move(times);
}

}  // namespace tavren
