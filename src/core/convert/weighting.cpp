#include "core/convert/weighting.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/convert/convert.hpp"
#include "core/limits.hpp"

namespace tavren {
namespace {

constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

// Squared pole frequencies of the analogue weighting networks (Hz^2):
// 12194^2, 20.6^2, 107.7^2, 737.9^2 and 158.5^2, rounded to float.
constexpr float kPole12194 = 148693632.0f;
constexpr float kPole20 = 424.36002f;
constexpr float kPole107 = 11599.289f;
constexpr float kPole737 = 544496.44f;
constexpr float kPole158 = 25122.25f;

// Gains in dB that bring A, B and C to about 0 dB at 1 kHz.
constexpr float kOffsetA = 2.0f;
constexpr float kOffsetB = 0.17f;
constexpr float kOffsetC = 0.06f;

// D-weighting: the two real poles (Hz^2), the numerator and denominator
// coefficients of the resonance term h(f) and the overall gain constant.
constexpr float kDPole1 = 79919.29f;
constexpr float kDPole2 = 1345600.0f;
constexpr float kDNumCentre = 1037918.5f;
constexpr float kDNumDamping = 1080768.1f;
constexpr float kDDenCentre = 9837328.0f;
constexpr float kDDenDamping = 11723776.0f;
constexpr float kDGain = 6.896689e-5f;

float db(float ratio) { return 20.0f * std::log10(ratio); }

}  // namespace

// Each curve returns -inf where its denominator vanishes rather than divide
// by zero; at 0 Hz the numerator is 0 and log10(0) gives -inf as well.

float a_weighting(float freq) {
  const float s = freq * freq;
  const float den = (s + kPole12194) * ((s + kPole20) * std::sqrt((s + kPole107) * (s + kPole737)));
  if (den == 0.0f) return kMinusInf;
  return db(s * (s * kPole12194) / den) + kOffsetA;
}

float b_weighting(float freq) {
  const float s = freq * freq;
  const float den = (s + kPole12194) * ((s + kPole20) * std::sqrt(s + kPole158));
  if (den == 0.0f) return kMinusInf;
  return db(freq * (s * kPole12194) / den) + kOffsetB;
}

float c_weighting(float freq) {
  const float s = freq * freq;
  const float den = (s + kPole20) * (s + kPole12194);
  if (den == 0.0f) return kMinusInf;
  return db(s * kPole12194 / den) + kOffsetC;
}

float d_weighting(float freq) {
  const float s = freq * freq;
  const float b = std::sqrt(s + kDPole1) * std::sqrt(s + kDPole2);
  if (b == 0.0f) return kMinusInf;
  const float num = kDNumCentre - s;
  const float den = kDDenCentre - s;
  const float h = (num * num + kDNumDamping * s) / (den * den + kDDenDamping * s);
  if (!(h > 0.0f)) return kMinusInf;
  return db(freq / kDGain / b * std::sqrt(h));
}

float z_weighting(float) { return 0.0f; }

float weighting_db(Weighting kind, float freq) {
  switch (kind) {
    case Weighting::A:
      return a_weighting(freq);
    case Weighting::B:
      return b_weighting(freq);
    case Weighting::C:
      return c_weighting(freq);
    case Weighting::D:
      return d_weighting(freq);
    case Weighting::Z:
      return z_weighting(freq);
  }
  return z_weighting(freq);
}

Result<Weighting> parse_weighting(std::string_view kind) {
  // Names match after Unicode upper-casing. Only a single ASCII letter can
  // upper-case to one of the five names: upper-casing never shortens text,
  // and the only non-ASCII code points whose full upper-case form is ASCII
  // are U+00DF (SS), U+0131 (I), U+017F (S) and the ligatures U+FB00..U+FB06
  // (FF, FI, FL, FFI, FFL, ST), none of them A, B, C, D or Z (checked over
  // every code point of the Unicode 14 case tables). So ASCII upper-casing of
  // one-byte text decides it exactly.
  if (kind.size() == 1) {
    char c = kind[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    switch (c) {
      case 'A':
        return Weighting::A;
      case 'B':
        return Weighting::B;
      case 'C':
        return Weighting::C;
      case 'D':
        return Weighting::D;
      case 'Z':
        return Weighting::Z;
      default:
        break;
    }
  }
  return fail(
      TavrenError::invalid_parameter("kind", "unknown weighting: '" + std::string(kind) + "'"));
}

std::vector<float> weighting_curve(FloatView frequencies, Weighting kind) {
  std::vector<float> out(frequencies.size);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = weighting_db(kind, frequencies[i]);
  return out;
}

Result<std::vector<float>> frequency_weighting(FloatView frequencies, std::string_view kind) {
  auto w = parse_weighting(kind);
  if (!w) return fail(std::move(w.error()));
  return weighting_curve(frequencies, *w);
}

Result<WeightingMatrix> multi_frequency_weighting(FloatView frequencies,
                                                  std::span<const std::string> kinds) {
  WeightingMatrix m;
  m.rows = kinds.size();
  m.cols = frequencies.size;
  if (auto ok = check_elements("kinds", m.rows, m.cols); !ok) return fail(std::move(ok.error()));
  m.values.reserve(m.rows * m.cols);
  for (const std::string& name : kinds) {
    auto w = parse_weighting(name);
    if (!w) return fail(std::move(w.error()));
    for (std::size_t i = 0; i < m.cols; ++i) m.values.push_back(weighting_db(*w, frequencies[i]));
  }
  return m;
}

}  // namespace tavren
