// Beat frames refined to their attacks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "beatgrid/beat_times.hpp"

namespace tavren {
namespace {

constexpr std::uint32_t kRate = 22050;
constexpr std::size_t kHop = 512;

// A quiet tone with a decaying burst starting at each of `attacks`.
std::vector<float> bursts(std::size_t n, const std::vector<std::size_t>& attacks) {
  std::vector<float> y(n);
  for (std::size_t i = 0; i < n; ++i)
    y[i] = 0.01f * static_cast<float>(std::sin(0.06 * static_cast<double>(i)));
  for (std::size_t a : attacks)
    for (std::size_t k = 0; k < 600 && a + k < n; ++k)
      y[a + k] += static_cast<float>(std::exp(-static_cast<double>(k) / 90.0) *
                                     std::sin(1.3 * static_cast<double>(k) + 0.4));
  return y;
}

// The frame a tracker places on an attack: about 1.2 frames later.
std::size_t frame_after(std::size_t attack) {
  return static_cast<std::size_t>(std::lround(static_cast<double>(attack) / kHop + 1.2));
}

TEST(BeatTimes, EachBeatMovesToItsAttack) {
  const std::vector<std::size_t> attacks = {10007, 21111, 33333, 44100 + 257};
  const std::vector<float> y = bursts(60000, attacks);
  std::vector<std::size_t> frames;
  for (std::size_t a : attacks) frames.push_back(frame_after(a));
  // The same attack found from a frame earlier than the usual one.
  frames.push_back(frame_after(attacks[0]) - 1);
  const std::vector<float> t = refine_beat_times(FloatView(y), kRate, kHop, frames);
  ASSERT_EQ(t.size(), frames.size());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t attack = attacks[i < attacks.size() ? i : 0];
    // Within half a millisecond (the quiet tone under the bursts moves the
    // largest rise by a few samples).
    EXPECT_NEAR(t[i] * kRate, static_cast<double>(attack), 0.0005 * kRate) << i;
  }
}

TEST(BeatTimes, WithoutAnAttackTheLagIsTakenOff) {
  const std::vector<float> silence(30000, 0.0f);
  const std::vector<std::size_t> frames = {0, 1, 20, 5000};
  const std::vector<float> t = refine_beat_times(FloatView(silence), kRate, kHop, frames);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], 0.0f);  // never before the signal
  EXPECT_EQ(t[1], 0.0f);
  EXPECT_NEAR(t[2], (20.0 - kBeatEnvelopeLagFrames) * kHop / kRate, 1e-6);
  EXPECT_NEAR(t[3], 30000.0 / kRate, 1e-6);  // never past its end
}

TEST(BeatTimes, EmptyInputs) {
  const std::vector<float> y = bursts(5000, {1000});
  EXPECT_TRUE(refine_beat_times(FloatView(y), kRate, kHop, {}).empty());
  const std::vector<std::size_t> frames = {4};
  const std::vector<float> none = refine_beat_times(FloatView(), kRate, kHop, frames);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NEAR(none[0], 4.0 * kHop / kRate, 1e-6);
}

}  // namespace
}  // namespace tavren
