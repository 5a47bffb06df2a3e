// A spectral peak: refined frequency (Hz) and magnitude (linear).
#pragma once

namespace tavren {

struct SpectralPeak {
  float frequency = 0.0f;
  float magnitude = 0.0f;
};

}  // namespace tavren
