// Metre and downbeats of an analysed track from its tracked beats: the
// record's detectors, beside the metrogram rule (meter.hpp) and the
// loudest-phase rule (beatgrid.hpp), which stay as they are.
//
// Inputs, all from one analysis at one hop:
//   mel_db    128 x n mel decibels (Slaney bands from 0 Hz to sr/2);
//   pitch_classes  12 x n harmonic pitch-class profile (from spectral
//             peaks, so drums and noise move it little), or nullptr when the
//             analysis has none (the harmony cues then come from the mel
//             bands of 200 Hz - 2 kHz);
//   envelope  the onset envelope of those decibels, n + 2 values: three
//             zeros, then at k >= 3 the rise from mel frame k - 3 to k - 2;
//   beats     increasing beat frames (indices into the envelope);
//   sr        the sample rate (> 0), for the band frequencies.
//
// detect_record_meter: the metre as a label, a confidence in [0, 1] and the
//   number of tracked beats a bar holds. Per beat it gathers bar-level cues
//   (the low-frequency onset at the beat, the onset envelope at the beat,
//   the change of harmony from the previous beat, the onset profile inside
//   the beat) and measures how strongly each repeats 2 .. 16 beats later.
//   Repetition at 2, 4 and 8 beats means a duple bar, at 3 and 9 a triple
//   one; 5 and 7 beats win only with strong repetition there and little at
//   the simple lengths. A compound metre shows in the subdivision: tracked
//   beats split in three (onsets at 1/3 and 2/3 of the beat, not at 1/2)
//   are dotted quarters; a triple bar whose middle half-beat carries the
//   accent instead of its second and third beats holds two dotted quarters
//   tracked as quarters; a six-beat bar tracked at the eighth shows as
//   repetition at 6 beats clearly over 3 and 9.
//   Labels (the numerator counts the notated beats, not the tracked ones):
//     "3/4"   triple bar (beats_per_bar 3);
//     "4/4"   duple bar, and the answer when the evidence is weak (the
//             confidence then stays low); beats_per_bar 4;
//     "5/4", "7/4"  only on strong evidence; beats_per_bar 5 or 7;
//     "6/8"   two dotted-quarter beats: beats_per_bar 2 when tracked at the
//             dotted quarter, 3 at the quarter, 6 at the eighth;
//     "12/8"  four dotted-quarter beats tracked at the dotted quarter, told
//             from "6/8" by stronger repetition at 4 beats than at 2
//             (beats_per_bar 4).
//   Duple bars read "4/4", never "2/4": two- and four-beat bars differ only
//   in what repeats every four beats, which most music shows either way.
//   So a 4/4 piece tracked at half its tempo also gets four tracked beats
//   (two bars) to the bar.
//   Confidence: twice the margin of the winning bar length's repetition
//   over the best other length's, clamped to [0, 1]; it rates the bar
//   length, not the split of the beat in two or three.
//   Fewer than 12 beats: ("4/4", 0, 4).
// detect_bar_downbeats: the beats at bar phase p, p + b, p + 2b, ... (b =
//   beats_per_bar) for the phase p whose beats best show the start of a
//   bar: a low-frequency onset (bass or kick) and a change of harmony
//   between the bar before and the bar after the beat. The loudness of the
//   beat's onset plays no part: a loud backbeat does not move the bar. No
//   beats: empty; beats_per_bar < 2: every beat.
//
// No errors (inputs of mismatched sizes read as silence where they end).
// Cost: linear in the frames and the beats. Thread-safety: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/matrix.hpp"

namespace tavren {

struct RecordMeter {
  std::string label = "4/4";
  float confidence = 0.0f;
  std::size_t beats_per_bar = 4;  // tracked beats per bar
};

RecordMeter detect_record_meter(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                                std::span<const float> envelope,
                                std::span<const std::size_t> beats, std::uint32_t sr);

std::vector<std::size_t> detect_bar_downbeats(const FloatMatrix& mel_db,
                                              const FloatMatrix* pitch_classes,
                                              std::span<const float> envelope,
                                              std::span<const std::size_t> beats,
                                              std::size_t beats_per_bar, std::uint32_t sr);

}  // namespace tavren
