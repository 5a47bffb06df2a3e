// Chord recognition from pitch-class profiles.
//
// Stretches of a profile matrix (at least 12 rows, row 0 = C; rows past 12
// are ignored; one column per frame) are averaged and matched against the 24
// major and minor triad templates by cosine similarity. Labels are the
// root's pitch name ("C", "C#", ... "B") with "m" appended for minor;
// "N" marks a segment without frames.
//
// Segments follow beats: boundaries are 0 (unless the first beat is 0), the
// beat frames in their given order, and the frame count (unless the last
// beat reaches it). chord_events_from_labels turns the per-segment labels
// into timed events at the analysis hop of 512 samples, merging runs of
// equal labels.
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "analyze/record.hpp"
#include "core/error.hpp"
#include "core/view.hpp"

namespace tavren {

struct ChordTemplate {
  std::string_view quality;        // "maj" or "min"
  std::array<float, 12> weights;   // 1 on the triad's classes, 0 elsewhere
  std::size_t root = 0;            // 0 = C
};

// The 24 templates: for each root C .. B, the major then the minor triad.
const std::array<ChordTemplate, 24>& chord_templates();

struct ChordMatch {
  std::string_view quality = "maj";
  std::size_t root = 0;
  float score = 0.0f;  // cosine similarity of profile and template
};

// The template most similar to the 12 profile values. A profile of (near)
// zero norm gives C major with score 0; ties keep the earlier template.
ChordMatch match_chord(std::span<const float, 12> profile);

// "C", "C#m", ...: the pitch name of root mod 12, with "m" when the quality
// is "min".
std::string format_chord(std::size_t root, std::string_view quality);

// Segment boundaries (frames) of non-empty `beats` over `n_frames` frames.
std::vector<std::size_t> chord_boundaries(std::span<const std::size_t> beats,
                                          std::size_t n_frames);

// One label per beat segment of `profiles` (rows x frames, any layout); a
// segment that starts at or past its end (after clipping to the frame count)
// is "N". Empty without beats or frames; fewer than 12 rows is ShapeMismatch.
Result<std::vector<std::string>> chords_from_beats(FloatView2D profiles,
                                                   std::span<const std::size_t> beats);

// One label per run of max(1, segment_frames) frames (the last run may be
// shorter). Empty without frames; fewer than 12 rows is ShapeMismatch.
Result<std::vector<std::string>> chords_from_frames(FloatView2D profiles,
                                                    std::size_t segment_frames);

struct ChordSummary {
  std::string predominant_chord = "N";  // most frequent; ties: smallest label
  std::size_t n_unique = 0;             // distinct labels
  float chord_change_rate = 0.0f;       // label changes per second
};

// Summary of a label sequence over `duration_sec` seconds (rate 0 when the
// duration is not positive).
ChordSummary chord_descriptors(std::span<const std::string> labels, float duration_sec);

// Timed chord events of per-segment `labels` (as chords_from_beats gives for
// the same beats and frame count): consecutive equal labels merge; the first
// event starts at 0 and the last ends at `duration`. Frames convert to
// seconds as frame * 512 / sr. Empty without labels or beats.
std::vector<ChordEvent> chord_events_from_labels(std::span<const std::string> labels,
                                                 std::span<const std::size_t> beats,
                                                 std::size_t n_frames, float sr, float duration);

}  // namespace tavren
