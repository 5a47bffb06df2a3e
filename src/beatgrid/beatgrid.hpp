// Downbeats and regularity of a beat grid.
//
// Beat frames index the onset envelope they were tracked on (beat/beat.hpp).
//
// detect_downbeats(beats, envelope, beats_per_bar): the beats of the bar
//   phase whose beats carry the strongest onsets. No beats: empty;
//   beats_per_bar < 2: the beats unchanged. Otherwise each phase
//   p < min(beats, beats_per_bar) scores the mean, over the beats at
//   indices p, p + b, p + 2b, ..., of the envelope's largest value in the
//   five frames around the beat (o - 2 .. o + 2, clipped to the envelope,
//   NaN ignored, never below 0; a window wholly past the envelope scores
//   0). The
//   first best phase wins; its beats are returned in order.
// grid_stability(beats): 1 - MAD / median of the beat intervals, clamped to
//   [0, 1]; 0 with fewer than 3 beats or a median interval <= 0.
// median(values): middle value of the sorted values (mean of the two
//   middle ones for an even count); NaN sorts last. 0 for an empty input.
//
// No errors. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tavren {

std::vector<std::size_t> detect_downbeats(std::span<const std::size_t> beats,
                                          std::span<const float> envelope,
                                          std::size_t beats_per_bar);

float grid_stability(std::span<const std::size_t> beats);

float median(std::span<const float> values);

}  // namespace tavren
