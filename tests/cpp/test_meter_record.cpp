// The record's metre and downbeats on synthetic mel decibels: bass notes
// that start each bar, louder broadband hits on the other beats.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "beatgrid/meter_record.hpp"

namespace tavren {
namespace {

constexpr std::uint32_t kSr = 22050;
constexpr std::size_t kGap = 20;    // frames between beats
constexpr std::size_t kFirst = 12;  // envelope frame of the first beat

struct Piece {
  FloatMatrix mel;
  std::vector<float> envelope;
  std::vector<std::size_t> beats;
};

// `n_beats` beats, bars of `per_bar` beats starting at beat `phase`: a bass
// note (the lowest bands) and a new chord (mid bands) at each bar start, a
// loud broadband hit on every other beat.
Piece piece(std::size_t n_beats, std::size_t per_bar, std::size_t phase) {
  const std::size_t frames = kFirst + n_beats * kGap + 8;
  Piece p{FloatMatrix(128, frames), std::vector<float>(frames + 2, 0.0f), {}};
  for (std::size_t b = 0; b < 128; ++b)
    for (std::size_t t = 0; t < frames; ++t) p.mel(b, t) = -80.0f;
  std::size_t chord = 0;
  for (std::size_t i = 0; i < n_beats; ++i) {
    const std::size_t k = kFirst + i * kGap;  // envelope frame: rise into mel frame k - 2
    p.beats.push_back(k);
    const bool bar_start = i % per_bar == phase % per_bar;
    if (bar_start) ++chord;
    const std::size_t t0 = k - 2;
    for (std::size_t t = t0; t < t0 + kGap && t < frames; ++t) {
      // The chord of the bar sounds through it: two mid bands a chord.
      for (std::size_t b : {30 + 7 * (chord % 3), 44 + 5 * (chord % 4)}) p.mel(b, t) = -10.0f;
      if (bar_start)
        for (std::size_t b = 0; b < 4; ++b) p.mel(b, t) = -6.0f;
    }
    if (!bar_start)  // a snare: above the bass, louder than anything else
      for (std::size_t b = 10; b < 128; ++b) p.mel(b, t0) = std::max(p.mel(b, t0), -3.0f);
    p.envelope[k] = bar_start ? 4.0f : 9.0f;  // the hits are the loudest onsets
  }
  return p;
}

TEST(RecordDownbeats, BarStartsNotTheLoudestBeats) {
  for (std::size_t per_bar : {3u, 4u})
    for (std::size_t phase = 0; phase < per_bar; ++phase) {
      const Piece p = piece(48, per_bar, phase);
      const auto down = detect_bar_downbeats(p.mel, nullptr, p.envelope, p.beats, per_bar, kSr);
      ASSERT_FALSE(down.empty());
      EXPECT_EQ(down.front(), p.beats[phase]) << per_bar << " beats, phase " << phase;
      for (std::size_t j = 1; j < down.size(); ++j)
        EXPECT_EQ(down[j] - down[j - 1], per_bar * kGap);
    }
}

TEST(RecordMeter, BarLengthFromWhatRepeats) {
  for (std::size_t per_bar : {3u, 4u}) {
    const Piece p = piece(48, per_bar, 1);
    const RecordMeter m = detect_record_meter(p.mel, nullptr, p.envelope, p.beats, kSr);
    EXPECT_EQ(m.label, per_bar == 3 ? "3/4" : "4/4");
    EXPECT_EQ(m.beats_per_bar, per_bar);
    EXPECT_GT(m.confidence, 0.3f);
    EXPECT_LE(m.confidence, 1.0f);
  }
}

TEST(RecordMeter, EdgeCasesKeepDefinedValues) {
  const Piece p = piece(11, 3, 0);  // too few beats for evidence
  const RecordMeter few = detect_record_meter(p.mel, nullptr, p.envelope, p.beats, kSr);
  EXPECT_EQ(few.label, "4/4");
  EXPECT_EQ(few.confidence, 0.0f);
  EXPECT_EQ(few.beats_per_bar, 4u);
  const FloatMatrix none;
  const RecordMeter empty = detect_record_meter(none, nullptr, {}, {}, kSr);
  EXPECT_EQ(empty.label, "4/4");
  // Downbeats: no beats, no downbeats; bars of under two beats keep every
  // beat; an envelope and matrix shorter than the beats read as silence.
  EXPECT_TRUE(detect_bar_downbeats(p.mel, nullptr, p.envelope, {}, 4, kSr).empty());
  EXPECT_EQ(detect_bar_downbeats(p.mel, nullptr, p.envelope, p.beats, 1, kSr), p.beats);
  const std::vector<float> short_env(5, 1.0f);
  const FloatMatrix short_mel(128, 3);
  const auto d = detect_bar_downbeats(short_mel, nullptr, short_env, p.beats, 4, kSr);
  EXPECT_EQ(d.size(), 3u);  // beats 0, 4 and 8 of 11
}

}  // namespace
}  // namespace tavren
