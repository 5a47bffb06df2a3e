// Beat times to the attack: tracked beat frames refined to sub-frame times.
//
// A beat tracked on the onset envelope lands about 1.2 frames after the
// attack it follows (the envelope compares whole 2048-sample frames, so it
// peaks once the attack fills a frame). refine_beat_times moves each beat to
// the attack it belongs to: around the expected attack (the beat frame less
// that lag, +-1 hop) it looks for the sample where the energy of the
// signal's first difference (which favours the broadband start of a note
// over its sustained low end) rises most: the ratio of the mean energy in
// the hop/4 samples after a candidate to the mean energy in the hop/2
// samples before it. When no candidate doubles the energy (no attack near
// the beat: a sustained passage, silence) the beat keeps the
// lag-compensated time.
//
// refine_beat_times(y, sr, hop_length, beat_frames): one time in seconds per
//   beat frame (in order), each in [0, len(y) / sr]. y is the mono signal
//   the frames were computed on (frame t centred on sample t * hop_length).
//   No frames: an empty result; an empty signal (or hop_length < 2): the
//   frame times unchanged; sr = 0: an empty result.
//
// No errors. Thread-safety: pure function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/view.hpp"

namespace tavren {

// Frames between an attack and the beat the onset envelope places on it.
inline constexpr float kBeatEnvelopeLagFrames = 1.2f;

std::vector<float> refine_beat_times(FloatView y, std::uint32_t sr, std::size_t hop_length,
                                     std::span<const std::size_t> beat_frames);

}  // namespace tavren
