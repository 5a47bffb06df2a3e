// Beat times of the track analysis' beat grid: the tracked beats and
// downbeats refined to their attacks (beatgrid/beat_times.hpp), and the grid
// offset from the first refined beat.
//
// No errors. Thread-safety: reentrant.
#pragma once

#include <cstdint>

#include "analyze/record.hpp"
#include "core/view.hpp"

namespace tavren {

// Fills `beat_times_sec` (one per `beats` entry), `downbeat_times_sec` (one
// per `downbeats` entry, when the record has downbeats) and
// `grid_offset_sec` (the first beat time, 0 without beats) from the signal
// the beats were tracked on.
void beat_times_stage(FloatView y, std::uint32_t sr, TrackAnalysis& rec);

}  // namespace tavren
