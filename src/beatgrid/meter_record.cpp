#include "beatgrid/meter_record.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <utility>

#include "core/convert/convert.hpp"

namespace tavren {
namespace {

// The envelope's frame k is the rise into mel frame k - 2.
constexpr std::size_t kEnvelopeLead = 2;
// Longest beat lag whose repetition is measured.
constexpr std::size_t kMaxLag = 16;
// Fewer beats than this give no metre evidence.
constexpr std::size_t kMinBeats = 12;

// Range [lo, hi) of the mel bands whose centres lie in [f_lo, f_hi) Hz
// (Slaney scale, bands spread evenly in mel from 0 to sr/2), at least one
// band.
std::pair<std::size_t, std::size_t> band_range(std::size_t bands, std::uint32_t sr, float f_lo,
                                               float f_hi) {
  const float top = hz_to_mel(static_cast<float>(sr) / 2.0f, false);
  std::size_t lo = bands, hi = 0;
  for (std::size_t b = 0; b < bands; ++b) {
    const float centre =
        mel_to_hz(top * static_cast<float>(b + 1) / static_cast<float>(bands + 1), false);
    if (centre >= f_lo && centre < f_hi) {
      lo = std::min(lo, b);
      hi = b + 1;
    }
  }
  if (lo >= hi) return {0, std::min<std::size_t>(bands, 1)};
  return {lo, hi};
}

// The series the cues are read from, all indexed like the envelope.
struct Series {
  std::vector<float> low;   // low-frequency onset: rise of the bass bands' amplitude
  std::span<const float> env;
};

Series make_series(const FloatMatrix& mel_db, std::span<const float> envelope,
                   std::uint32_t sr) {
  Series s;
  s.env = envelope;
  const auto [lo, hi] = band_range(mel_db.rows, sr, 0.0f, 180.0f);
  // Amplitude of the bass bands (square root of their summed power): its
  // rise is large for a new bass note or a loud kick and small for a
  // snare's faint low end, whatever level the bands had before (a rise in
  // decibels would make any event over a quiet bass look strong).
  std::vector<float> level(mel_db.cols, 0.0f);
  for (std::size_t t = 0; t < mel_db.cols; ++t) {
    double p = 1e-10;
    for (std::size_t b = lo; b < hi; ++b) p += std::pow(10.0, mel_db(b, t) / 10.0);
    level[t] = static_cast<float>(std::sqrt(p));
  }
  s.low.assign(envelope.size(), 0.0f);
  for (std::size_t k = kEnvelopeLead + 2; k < envelope.size(); ++k) {
    const std::size_t t = k - kEnvelopeLead;  // rise into mel frame t over two frames
    if (t >= level.size()) continue;
    s.low[k] = std::max(0.0f, level[t] - level[t - 2]);
  }
  return s;
}

float window_max(std::span<const float> x, std::size_t centre, std::size_t radius) {
  if (x.empty()) return 0.0f;
  const std::size_t lo = centre > radius ? centre - radius : 0;
  const std::size_t hi = std::min(x.size(), centre + radius + 1);
  float best = 0.0f;
  for (std::size_t i = lo; i < hi; ++i)
    if (x[i] > best) best = x[i];  // NaN never compares greater
  return best;
}

// Frames [first, last) of beat i in mel frames: from the beat to the next
// (the last beat lasts one median interval), clipped to the analysis.
std::pair<std::size_t, std::size_t> beat_span(std::span<const std::size_t> beats, std::size_t i,
                                              std::size_t median_gap, std::size_t frames) {
  const std::size_t start = beats[i] > kEnvelopeLead ? beats[i] - kEnvelopeLead : 0;
  const std::size_t next = i + 1 < beats.size() ? beats[i + 1] : beats[i] + median_gap;
  std::size_t end = next > kEnvelopeLead ? next - kEnvelopeLead : 0;
  end = std::min(end, frames);
  return {std::min(start, end), end};
}

// Mean harmony vector of each beat: the pitch classes, or else the mel
// decibels of 200 Hz - 2 kHz less their mean (so the level does not count).
std::vector<std::vector<float>> beat_harmony(const FloatMatrix& mel_db,
                                             const FloatMatrix* pitch_classes,
                                             std::span<const std::size_t> beats,
                                             std::size_t median_gap, std::uint32_t sr) {
  std::size_t lo = 0, hi = 0;
  const FloatMatrix* source = pitch_classes;
  if (pitch_classes == nullptr || pitch_classes->cols == 0) {
    source = &mel_db;
    std::tie(lo, hi) = band_range(mel_db.rows, sr, 200.0f, 2000.0f);
  } else {
    hi = pitch_classes->rows;
  }
  std::vector<std::vector<float>> out(beats.size(), std::vector<float>(hi - lo, 0.0f));
  for (std::size_t i = 0; i < beats.size(); ++i) {
    const auto [a, b] = beat_span(beats, i, median_gap, source->cols);
    if (a >= b) continue;
    std::vector<float>& v = out[i];
    for (std::size_t r = lo; r < hi; ++r) {
      double sum = 0.0;
      for (std::size_t t = a; t < b; ++t) sum += (*source)(r, t);
      v[r - lo] = static_cast<float>(sum / static_cast<double>(b - a));
    }
    if (source == &mel_db) {
      double mean = 0.0;
      for (float x : v) mean += x;
      mean /= static_cast<double>(v.size());
      for (float& x : v) x -= static_cast<float>(mean);
    }
  }
  return out;
}

// 1 - cosine similarity; 0 when either vector is all zero.
float cosine_distance(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += static_cast<double>(a[i]) * b[i];
    aa += static_cast<double>(a[i]) * a[i];
    bb += static_cast<double>(b[i]) * b[i];
  }
  if (aa <= 0.0 || bb <= 0.0) return 0.0f;
  return static_cast<float>(1.0 - ab / std::sqrt(aa * bb));
}

// Change of harmony between the `w` beats before beat i and the `w` beats
// from it on (the mean vectors of each side); 0 where a side is missing.
std::vector<float> harmony_change(const std::vector<std::vector<float>>& h, std::size_t w) {
  std::vector<float> out(h.size(), 0.0f);
  if (h.empty()) return out;
  const std::size_t d = h.front().size();
  for (std::size_t i = w; i + w <= h.size(); ++i) {
    std::vector<float> before(d, 0.0f), after(d, 0.0f);
    for (std::size_t j = 0; j < w; ++j)
      for (std::size_t r = 0; r < d; ++r) {
        before[r] += h[i - 1 - j][r];
        after[r] += h[i + j][r];
      }
    out[i] = cosine_distance(before, after);
  }
  return out;
}

std::size_t median_gap(std::span<const std::size_t> beats) {
  if (beats.size() < 2) return 1;
  std::vector<std::size_t> gaps;
  gaps.reserve(beats.size() - 1);
  for (std::size_t i = 1; i < beats.size(); ++i) gaps.push_back(beats[i] - beats[i - 1]);
  std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
  return std::max<std::size_t>(1, gaps[gaps.size() / 2]);
}

// Each column standardised over the rows (mean 0, deviation 1); columns
// without variation are dropped. Rows are beats.
std::vector<std::vector<float>> standardised(const std::vector<std::vector<float>>& x) {
  if (x.empty()) return {};
  const std::size_t d = x.front().size();
  std::vector<std::vector<float>> out(x.size());
  for (std::size_t c = 0; c < d; ++c) {
    double mean = 0.0, sq = 0.0;
    for (const auto& row : x) mean += row[c];
    mean /= static_cast<double>(x.size());
    for (const auto& row : x) sq += (row[c] - mean) * (row[c] - mean);
    const double sd = std::sqrt(sq / static_cast<double>(x.size()));
    if (!(sd > 1e-6 * (std::abs(mean) + 1e-6))) continue;
    for (std::size_t i = 0; i < x.size(); ++i)
      out[i].push_back(static_cast<float>((x[i][c] - mean) / sd));
  }
  if (out.front().empty()) return {};
  return out;
}

std::vector<std::vector<float>> column(const std::vector<float>& v) {
  std::vector<std::vector<float>> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = {v[i]};
  return out;
}

// Correlation of the standardised rows with the rows `lag` later, for lags
// 0 .. kMaxLag (NaN where there are too few pairs or no variation).
std::array<float, kMaxLag + 1> repetition(const std::vector<std::vector<float>>& x) {
  std::array<float, kMaxLag + 1> r;
  r.fill(std::numeric_limits<float>::quiet_NaN());
  const auto z = standardised(x);
  if (z.empty()) return r;
  const std::size_t d = z.front().size();
  for (std::size_t lag = 1; lag <= kMaxLag; ++lag) {
    if (z.size() < lag + 6) break;  // too few pairs to mean anything
    double sum = 0.0;
    for (std::size_t i = 0; i + lag < z.size(); ++i)
      for (std::size_t c = 0; c < d; ++c) sum += static_cast<double>(z[i][c]) * z[i + lag][c];
    r[lag] = static_cast<float>(sum / static_cast<double>((z.size() - lag) * d));
  }
  return r;
}

// Mean of the available values of `r` at `lags`; NaN when none is.
float mean_at(const std::array<float, kMaxLag + 1>& r, std::initializer_list<std::size_t> lags) {
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t lag : lags)
    if (lag <= kMaxLag && !std::isnan(r[lag])) {
      sum += r[lag];
      ++n;
    }
  return n ? static_cast<float>(sum / static_cast<double>(n))
           : std::numeric_limits<float>::quiet_NaN();
}

float or_zero(float v) { return std::isnan(v) ? 0.0f : v; }

// The per-beat cues both detectors read.
struct BeatCues {
  std::vector<float> low;      // low-frequency onset at the beat
  std::vector<float> accent;   // onset envelope at the beat
  std::vector<float> change;   // harmony change from the previous beat
  std::vector<std::vector<float>> harmony;  // mean harmony vector per beat
  std::vector<std::vector<float>> profile;  // onsets inside the beat (all but the last beat)
  std::size_t gap = 1;         // median beat interval in frames
};

// Positions inside a beat (fractions of its interval) the onset profile
// reads: the beat, its quarters, thirds and half.
constexpr std::array<float, 6> kProfileAt = {0.0f, 0.25f, 1.0f / 3.0f, 0.5f, 2.0f / 3.0f, 0.75f};

BeatCues beat_cues(const Series& s, const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                   std::span<const std::size_t> beats, std::uint32_t sr) {
  BeatCues c;
  c.gap = median_gap(beats);
  const std::size_t n = beats.size();
  c.low.resize(n);
  c.accent.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    c.low[i] = window_max(s.low, beats[i], 2);
    c.accent[i] = window_max(s.env, beats[i], 2);
  }
  c.harmony = beat_harmony(mel_db, pitch_classes, beats, c.gap, sr);
  c.change = harmony_change(c.harmony, 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const float len = static_cast<float>(beats[i + 1] - beats[i]);
    const std::size_t radius = len >= 12.0f ? 1 : 0;
    std::vector<float> row;
    row.reserve(2 * kProfileAt.size());
    for (float f : kProfileAt) {
      const auto at = beats[i] + static_cast<std::size_t>(std::lround(f * len));
      row.push_back(window_max(s.env, at, radius));
      row.push_back(window_max(s.low, at, radius));
    }
    c.profile.push_back(std::move(row));
  }
  return c;
}

// Whether the tracked beats divide in three: onsets at a third and two
// thirds of the beat clearly stronger than at its half. Swing (only the
// late third) does not count.
bool beats_divide_in_three(const Series& s, std::span<const std::size_t> beats) {
  double first = 0.0, second = 0.0, half = 0.0, on = 0.0;
  std::size_t n = 0;
  for (std::size_t i = 0; i + 1 < beats.size(); ++i) {
    const float len = static_cast<float>(beats[i + 1] - beats[i]);
    if (len < 9.0f) continue;  // too short to tell the thirds from the half
    const std::size_t radius = len >= 15.0f ? 1 : 0;
    auto at = [&](float f) {
      return window_max(s.env, beats[i] + static_cast<std::size_t>(std::lround(f * len)), radius);
    };
    first += at(1.0f / 3.0f);
    second += at(2.0f / 3.0f);
    half += at(0.5f);
    on += at(0.0f);
    ++n;
  }
  if (n < kMinBeats) return false;
  const double third = std::min(first, second);
  return third > 1.3 * half && third > 0.15 * on;
}

struct Repetition {
  std::array<float, kMaxLag + 1> all;     // every cue
  std::array<float, kMaxLag + 1> rhythm;  // onset cues only
};

Repetition measure_repetition(const BeatCues& c) {
  const std::array<std::array<float, kMaxLag + 1>, 4> each = {
      repetition(column(c.low)), repetition(column(c.accent)), repetition(column(c.change)),
      repetition(c.profile)};
  Repetition out;
  for (std::size_t lag = 0; lag <= kMaxLag; ++lag) {
    auto mean = [&](std::initializer_list<std::size_t> which) {
      double sum = 0.0;
      std::size_t k = 0;
      for (std::size_t w : which)
        if (!std::isnan(each[w][lag])) {
          sum += each[w][lag];
          ++k;
        }
      return k ? static_cast<float>(sum / static_cast<double>(k))
               : std::numeric_limits<float>::quiet_NaN();
    };
    out.all[lag] = mean({0, 1, 2, 3});
    out.rhythm[lag] = mean({0, 1, 3});
  }
  return out;
}

// Bar-start cue per beat for bars of `b` beats: z-scores of the
// low-frequency onset and of the change between the bar before and the bar
// after the beat.
std::vector<float> bar_start_cue(const BeatCues& c, std::size_t b) {
  const std::size_t n = c.low.size();
  std::vector<float> cue(n, 0.0f);
  auto add = [&](const std::vector<float>& x, float weight) {
    if (x.size() != n || n == 0) return;
    double mean = 0.0, sq = 0.0;
    for (float v : x) mean += v;
    mean /= static_cast<double>(n);
    for (float v : x) sq += (v - mean) * (v - mean);
    const double sd = std::sqrt(sq / static_cast<double>(n));
    if (!(sd > 1e-9)) return;
    for (std::size_t i = 0; i < n; ++i)
      cue[i] += weight * static_cast<float>((x[i] - mean) / sd);
  };
  // The bar-level change weighs more than the bass onset: kicks and bass
  // notes often fall on beat three as strongly as on beat one, while the
  // harmony of the bar before and the bar after differs most at beat one.
  // The change from the previous beat alone is left out: a snare or a bass
  // note on another beat changes the short-term harmony as much as a chord
  // change does.
  add(c.low, 1.0f);
  add(harmony_change(c.harmony, b), 1.5f);
  return cue;
}

std::size_t best_phase(const std::vector<float>& cue, std::size_t b) {
  const std::size_t phases = std::min(cue.size(), b);
  std::size_t best = 0;
  double best_score = -std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < phases; ++p) {
    double sum = 0.0;
    std::size_t k = 0;
    for (std::size_t i = p; i < cue.size(); i += b) {
      sum += cue[i];
      ++k;
    }
    const double score = sum / static_cast<double>(k);
    if (score > best_score) {  // strict: the first phase wins ties
      best_score = score;
      best = p;
    }
  }
  return best;
}

// In a bar of three tracked beats starting at `phase`, whether the onsets
// halfway through the second beat outweigh those of the second and third
// beats: two dotted quarters tracked as quarters (6/8), not a waltz.
bool middle_half_beat_accented(const Series& s, std::span<const std::size_t> beats,
                               std::size_t phase) {
  double mid = 0.0, second = 0.0, third = 0.0;
  std::size_t n = 0;
  for (std::size_t i = phase; i + 3 < beats.size(); i += 3) {
    const std::size_t b1 = beats[i + 1], b2 = beats[i + 2];
    const std::size_t half = b1 + (b2 - b1) / 2;
    auto cue = [&](std::size_t k) { return window_max(s.env, k, 1) + window_max(s.low, k, 1); };
    mid += cue(half);
    second += cue(b1);
    third += cue(b2);
    ++n;
  }
  if (n < 4) return false;
  return mid > 1.15 * std::max(second, third);
}

}  // namespace

RecordMeter detect_record_meter(const FloatMatrix& mel_db, const FloatMatrix* pitch_classes,
                                std::span<const float> envelope,
                                std::span<const std::size_t> beats, std::uint32_t sr) {
  RecordMeter out;
  if (beats.size() < kMinBeats || mel_db.cols == 0 || sr == 0) return out;
  const Series s = make_series(mel_db, envelope, sr);
  const BeatCues c = beat_cues(s, mel_db, pitch_classes, beats, sr);
  const Repetition rep = measure_repetition(c);
  const auto& r = rep.all;

  // Lags that only one bar length shares: multiples of 2 that are not of 3
  // for duple bars, odd multiples of 3 for triple ones.
  const float duple = or_zero(mean_at(r, {2, 4, 8}));
  const float triple = or_zero(mean_at(r, {3, 9, 15}));
  const float five = or_zero(mean_at(r, {5, 10}));
  const float seven = or_zero(mean_at(r, {7, 14}));
  const float simple = std::max(duple, triple);

  auto confidence = [](float margin) { return std::clamp(2.0f * margin, 0.0f, 1.0f); };
  // Odd metres only when their repetition is strong and clearly above the
  // simple bars'.
  constexpr float kOddMargin = 0.2f, kOddFloor = 0.3f;
  if (five >= seven && five > kOddFloor && five > simple + kOddMargin) {
    out = {"5/4", confidence(five - simple), 5};
    return out;
  }
  if (seven > kOddFloor && seven > simple + kOddMargin) {
    out = {"7/4", confidence(seven - simple), 7};
    return out;
  }

  constexpr float kTripleMargin = 0.05f;
  if (triple > duple + kTripleMargin) {
    const float conf = confidence(triple - std::max({duple, five, seven}));
    // A bar of six tracked eighths: repetition of the onsets at 6 beats
    // clearly over 3 and 9 (not 12, which a cycle of four bars of three
    // would lift as well).
    const float six = or_zero(mean_at(rep.rhythm, {6}));
    const float three = or_zero(mean_at(rep.rhythm, {3, 9}));
    if (six > three + 0.35f) return {"6/8", conf, 6};
    const std::size_t phase = best_phase(bar_start_cue(c, 3), 3);
    if (middle_half_beat_accented(s, beats, phase)) return {"6/8", conf, 3};
    return {"3/4", conf, 3};
  }
  // Duple, or too little evidence for anything else.
  const float conf = confidence(duple - std::max({triple, five, seven}));
  if (beats_divide_in_three(s, beats)) {
    // Four dotted quarters to the bar when what repeats every four beats
    // clearly outweighs what repeats every two.
    const float four = or_zero(mean_at(r, {4, 12}));
    const float two = or_zero(mean_at(r, {2, 6, 10}));
    if (four > two + 0.15f) return {"12/8", conf, 4};
    return {"6/8", conf, 2};
  }
  return {"4/4", conf, 4};
}

std::vector<std::size_t> detect_bar_downbeats(const FloatMatrix& mel_db,
                                              const FloatMatrix* pitch_classes,
                                              std::span<const float> envelope,
                                              std::span<const std::size_t> beats,
                                              std::size_t beats_per_bar, std::uint32_t sr) {
  if (beats.empty()) return {};
  if (beats_per_bar < 2) return {beats.begin(), beats.end()};
  const std::size_t b = beats_per_bar;
  std::size_t phase = 0;
  if (mel_db.cols > 0 && sr > 0) {
    const Series s = make_series(mel_db, envelope, sr);
    const BeatCues c = beat_cues(s, mel_db, pitch_classes, beats, sr);
    phase = best_phase(bar_start_cue(c, b), b);
  }
  std::vector<std::size_t> out;
  out.reserve(beats.size() / b + 1);
  for (std::size_t i = phase; i < beats.size(); i += b) out.push_back(beats[i]);
  return out;
}

}  // namespace tavren
