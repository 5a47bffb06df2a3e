// libFuzzer target: standard loudness (r128_channel_weights,
// r128_measure_interleaved, r128_measure, R128Meter, r128_album) on any channel count,
// speaker mask, rate and samples. The input is read as
//   byte 0  channels - 1 (low 3 bits: 1..8, so refused counts occur too);
//           bit 3: speaker mask from bytes 3..10 instead of none;
//           bit 4: samples are the raw floats after the header instead of
//           a synthesised signal
//   byte 1  the rate, from a table of real, edge and absurd rates
//   byte 2  the block sizes of the block-by-block measurement (R128Meter)
//   then    the mask (8 bytes, when asked), then raw floats or segments of
//           3 bytes each: level (-0.5 dB steps), length (50 ms steps) and
//           kind (sine frequency, noise, silence, or non-finite samples).
// Raw floats reach the non-finite and denormal paths; segments make signals
// long enough for the gates and the loudness range. Checks the documented
// promises: no field is NaN or infinite, -70 floors, the true peak is never
// below the sample peak, the gain is present exactly with a loudness above
// the floor, the strided and interleaved entry points agree, and a track
// measured block by block gives exactly the whole-signal measurement.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "loudness_ext/r128.hpp"

namespace {

using namespace tavren;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::uint32_t kRates[] = {8000,  11025, 16000, 22050,       32000,       44100,
                                    48000, 88200, 96000, 192000,      768000,      7999,
                                    0,     1,     1000,  0xFFFFFFFFu, 0x80000000u, 44101};
// Samples are capped (about 5 s of stereo at 48 kHz: long enough for the
// gates and the loudness range) so one input stays at a tenth of a second
// of work in the instrumented build.
constexpr std::size_t kMaxSamples = std::size_t{1} << 19;

std::vector<float> synthesise(const std::uint8_t* p, std::size_t n, std::uint32_t channels,
                              std::uint32_t rate) {
  std::vector<float> out;
  std::uint32_t noise = 0x9E3779B9u;
  const double frames_per_step = std::min<double>(rate, 192000.0) * 0.05;
  for (std::size_t i = 0; i + 3 <= n; i += 3) {
    const float amplitude = std::pow(10.0f, -0.5f * static_cast<float>(p[i]) / 20.0f);
    const auto frames = static_cast<std::size_t>(frames_per_step * (1 + p[i + 1]));
    const std::uint8_t kind = p[i + 2];
    const double freq = 20.0 * (1 + kind % 200);
    for (std::size_t f = 0; f < frames && out.size() + channels <= kMaxSamples; ++f) {
      float v = 0.0f;
      if (kind < 200) {
        v = amplitude *
            static_cast<float>(std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(f) /
                                        std::max<std::uint32_t>(rate, 1)));
      } else if (kind < 240) {
        noise = noise * 1664525u + 1013904223u;
        v = amplitude * (static_cast<float>(noise >> 8) / 8388608.0f - 1.0f);
      } else if (kind >= 252) {
        v = kind == 252 ? std::numeric_limits<float>::quiet_NaN()
                        : (kind == 253 ? std::numeric_limits<float>::infinity()
                                       : -std::numeric_limits<float>::infinity());
      }
      for (std::uint32_t c = 0; c < channels; ++c) out.push_back(c % 2 ? -v : v);
    }
  }
  return out;
}

void check_measurement(const R128Measurement& m) {
  for (float v : {m.integrated_lufs, m.loudness_range_lu, m.true_peak_dbtp, m.sample_peak_dbfs,
                  m.replaygain_peak, m.duration_sec, m.sample_peak, m.true_peak})
    check(std::isfinite(v));
  check(m.integrated_lufs >= R128_FLOOR && m.sample_peak_dbfs >= R128_FLOOR &&
        m.true_peak_dbtp >= R128_FLOOR);
  check(m.loudness_range_lu >= 0.0f);
  check(m.true_peak_dbtp >= m.sample_peak_dbfs);
  check(m.replaygain_db.has_value() == (m.integrated_lufs > R128_FLOOR));
  if (m.replaygain_db) {
    check(std::isfinite(*m.replaygain_db));
    check(std::fabs(*m.replaygain_db - (REPLAYGAIN_REFERENCE_LUFS - m.integrated_lufs)) < 1e-3f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint32_t channels = 1 + (data[0] & 7);
  const std::uint32_t rate = kRates[data[1] % (sizeof kRates / sizeof kRates[0])];
  std::size_t pos = 3;
  std::uint64_t mask = 0;
  if (data[0] & 8) {
    if (size < pos + 8) return 0;
    std::memcpy(&mask, data + pos, 8);
    pos += 8;
  }

  std::vector<float> samples;
  if (data[0] & 16) {
    samples.resize((size - pos) / 4);
    if (!samples.empty()) std::memcpy(samples.data(), data + pos, samples.size() * 4);
  } else {
    samples = synthesise(data + pos, size - pos, channels, rate);
  }

  auto weights = r128_channel_weights(channels, mask);
  if (!weights) {
    check(channels > R128_MAX_CHANNELS);
    weights = std::vector<double>(channels, 1.0);
  }
  const auto m = r128_measure_interleaved(samples, channels, rate, *weights);
  if (!m) return 0;
  check(channels <= R128_MAX_CHANNELS && rate >= R128_MIN_RATE);
  check_measurement(*m);

  // The same samples as strided channel views (no offset from the null
  // data of an empty signal).
  const std::size_t frames = samples.size() / channels;
  std::vector<FloatView> views;
  for (std::uint32_t c = 0; c < channels; ++c)
    views.emplace_back(frames ? samples.data() + c : samples.data(), frames,
                       static_cast<std::ptrdiff_t>(channels));
  const auto strided = r128_measure(views, rate, *weights);
  check(strided.has_value());
  check(std::fabs(strided->integrated_lufs - m->integrated_lufs) < 0.01f);
  check(std::fabs(strided->loudness_range_lu - m->loudness_range_lu) < 0.01f);
  check(strided->true_peak == m->true_peak && strided->sample_peak == m->sample_peak);

  // Block by block through R128Meter, in blocks of sizes drawn from byte 2:
  // exactly the whole-signal measurement, whatever the block sizes.
  auto meter = R128Meter::create(channels, rate, *weights);
  check(meter.has_value());
  const std::size_t max_block = data[2] < 128 ? 1u + data[2] : 4096u * (data[2] - 127u);
  std::uint32_t state = 0x9E3779B9u ^ data[2];
  for (std::size_t done = 0; done < frames;) {
    state = state * 1664525u + 1013904223u;
    const std::size_t n = std::min<std::size_t>(frames - done, 1 + (state >> 8) % max_block);
    meter->push(std::span<const float>(samples).subspan(done * channels, n * channels));
    done += n;
  }
  const R128Measurement streamed = meter->finish();
  check(streamed.integrated_lufs == m->integrated_lufs &&
        streamed.loudness_range_lu == m->loudness_range_lu && streamed.true_peak == m->true_peak &&
        streamed.sample_peak == m->sample_peak && streamed.block_energies == m->block_energies &&
        streamed.short_term_energies == m->short_term_energies);

  // An album of the track twice pools identical blocks: the same loudness.
  const R128Measurement pair[] = {*m, *m};
  const R128Measurement album = r128_album(pair);
  check_measurement(album);
  check(std::fabs(album.integrated_lufs - m->integrated_lufs) < 0.01f);
  return 0;
}
