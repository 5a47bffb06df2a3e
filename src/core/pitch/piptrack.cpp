#include "core/pitch/piptrack.hpp"

#include <cmath>
#include <vector>

#include "core/parallel.hpp"
#include "core/spectrum/stft.hpp"

namespace tavren {

Result<PiptrackResult> piptrack(FloatView y, std::uint32_t sr, std::size_t n_fft,
                                std::optional<std::size_t> hop_length) {
  // A zero rate would put every peak at 0 Hz, that is, mark nothing.
  if (sr == 0) return fail(TavrenError::invalid_parameter("sr", "must be > 0"));
  auto spectrum =
      stft_frames(y, n_fft, hop_length, n_fft, WindowSpec::named("hann"), true, PadMode::Constant);
  if (!spectrum) return fail(std::move(spectrum.error()));
  const std::size_t bins = spectrum->n_bins, frames = spectrum->n_frames;
  PiptrackResult out;
  out.n_bins = bins;
  out.n_frames = frames;
  out.pitches.resize(bins * frames);
  out.magnitudes.resize(bins * frames);
  const float srf = static_cast<float>(sr);
  const float n = static_cast<float>(n_fft);
  const float bin_hz = srf / n;
  for_frames(frames, [&](std::size_t begin, std::size_t end) {
    std::vector<float> mag(bins);
    for (std::size_t t = begin; t < end; ++t) {
      const cf32* s = spectrum->data.data() + t * bins;
      float* pitch = out.pitches.data() + t * bins;
      float* magnitude = out.magnitudes.data() + t * bins;
      for (std::size_t k = 0; k < bins; ++k) {
        mag[k] = std::hypot(s[k].real(), s[k].imag());
        pitch[k] = 0.0f;
        magnitude[k] = 0.0f;
      }
      for (std::size_t i = 1; i + 1 < bins; ++i) {
        if (!(mag[i] > mag[i - 1] && mag[i + 1] < mag[i])) continue;
        const float l = std::log(mag[i - 1]), c = std::log(mag[i]), r = std::log(mag[i + 1]);
        // The vertex of the parabola through the three log magnitudes lies
        // (r - l) / a bins from the peak, a being twice the curvature.
        const float a = 2.0f * (2.0f * c - l - r);
        if (!(std::abs(a) > 1e-10f)) continue;
        // A zero neighbour makes the offset NaN, which the test drops.
        const float freq = (srf * static_cast<float>(i)) / n + ((r - l) / a) * bin_hz;
        if (freq > 0.0f && std::isfinite(freq)) {
          pitch[i] = freq;
          magnitude[i] = mag[i];
        }
      }
    }
  });
  return out;
}

}  // namespace tavren
