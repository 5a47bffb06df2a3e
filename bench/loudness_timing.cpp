// Times the loudness functions on a raw float32 mono file, and standard
// loudness (r128_measure_interleaved) on it as stereo (the second channel
// the first reversed), with the wide and the baseline kernels.
//
// Usage: loudness_timing FILE SAMPLE_RATE [RUNS [CHANNELS]]
// With CHANNELS the file holds that many interleaved channels and only the
// standard loudness is timed on it. Prints one line per measurement,
// "<name> <median seconds>", after one warm-up call of each;
// bench_loudness.py builds and runs it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "loudness_ext/loudness.hpp"
#include "loudness_ext/r128.hpp"

namespace {

template <class F>
double median_seconds(int runs, F&& fn) {
  fn();
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE SAMPLE_RATE [RUNS]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<float> y(static_cast<std::size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  const auto bytes = static_cast<std::streamsize>(y.size() * sizeof(float));
  in.read(reinterpret_cast<char*>(y.data()), bytes);
  const auto sr = static_cast<std::uint32_t>(std::strtoul(argv[2], nullptr, 10));
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;

  volatile float sink = 0.0f;  // keeps the calls from being optimised away
  const auto standard = [&](const std::vector<float>& x, std::uint32_t channels, const char* what) {
    const std::vector<double> w(channels, 1.0);
    for (const bool wide : {true, false}) {
      tavren::use_wide_loudness_kernels(wide);
      if (wide && !tavren::wide_loudness_kernels()) continue;  // no AVX2 here
      const double t = median_seconds(runs, [&] {
        auto m = tavren::r128_measure_interleaved(x, channels, sr, w);
        if (m) sink = m->true_peak_dbtp;
      });
      std::printf("r128_%s_%s %.6f\n", what, wide ? "wide" : "baseline", t);
    }
    tavren::use_wide_loudness_kernels(true);
  };
  if (argc > 4) {
    const auto channels = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    if (channels == 0 || y.size() % channels != 0) {
      std::fprintf(stderr, "bad channel count\n");
      return 2;
    }
    standard(y, channels, "file");
    return sink == 12345.0f ? 3 : 0;
  }

  const tavren::FloatView v(y);
  const double lufs = median_seconds(runs, [&] { sink = tavren::loudness_lufs(v, sr); });
  const double metrics = median_seconds(
      runs, [&] { sink = tavren::loudness_metrics(v, sr).loudness_range_lu; });
  const double peak = median_seconds(runs, [&] { sink = tavren::true_peak_db(v); });
  const double both = median_seconds(runs, [&] {
    sink = tavren::loudness_metrics(v, sr).loudness_range_lu + tavren::true_peak_db(v);
  });
  std::printf("loudness_lufs %.6f\n", lufs);
  std::printf("loudness_metrics %.6f\n", metrics);
  std::printf("true_peak_db %.6f\n", peak);
  std::printf("loudness_metrics+true_peak_db %.6f\n", both);
  std::vector<float> stereo(2 * y.size());
  for (std::size_t i = 0; i < y.size(); ++i) {
    stereo[2 * i] = y[i];
    stereo[2 * i + 1] = y[y.size() - 1 - i];
  }
  standard(stereo, 2, "stereo");
  return sink == 12345.0f ? 3 : 0;
}
