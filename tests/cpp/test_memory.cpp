// Large-buffer cache (blocks of dropped arrays reused by the next large
// allocation) and the vectorised non-finite scan.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <vector>

#include "core/block_cache.hpp"
#include "core/matrix.hpp"
#include "core/view.hpp"

namespace tavren {
namespace {

// Sizes below are in binary megabytes, 2^20 bytes each.
constexpr std::size_t MB = std::size_t{1} << 20;

// The cache is reached only through free functions, so its retained blocks are state shared by
// every test in the process.
class BlockCacheTest : public ::testing::Test {
 protected:
  // Clearing before and after each test keeps a block retained by one test from being counted or
  // handed out in another.
  void SetUp() override { block_cache::clear(); }
  void TearDown() override { block_cache::clear(); }
};

// No RetainReleased guard is alive here, so the release hands the block back instead of keeping it
// and nothing stays retained.
TEST_F(BlockCacheTest, BlocksFreedInsideTheLibraryAreNotKept) {
  void* p = block_cache::acquire(10 * MB);
  std::memset(p, 1, 10 * MB);
  block_cache::release(p, 10 * MB);
  EXPECT_EQ(block_cache::retained_bytes(), 0u);
}

TEST_F(BlockCacheTest, RetainedBlockServesRequestsItFits) {
  struct Case {
    std::size_t kept, asked;
    bool reused;
  };
  // A kept block serves a request only if the request is no larger than the block and the block is
  // at most a quarter larger: 20 MB serves 17 MB (about 1.18 times) but not 15 MB (about 1.33
  // times) nor 21 MB.
  const Case cases[] = {
      {20 * MB, 20 * MB, true},  {20 * MB, 17 * MB, true},  // at most a quarter larger
      {20 * MB, 15 * MB, false}, {20 * MB, 21 * MB, false},
  };
  for (const Case& c : cases) {
    // Each case starts empty so a block kept by the previous case cannot be the one reused.
    block_cache::clear();
    void* p = block_cache::acquire(c.kept);
    std::memset(p, 7, c.kept);
    {
      // Releases made while this guard is in scope are kept by the cache instead of being freed.
      block_cache::RetainReleased retain;
      block_cache::release(p, c.kept);
    }
    EXPECT_GE(block_cache::retained_bytes(), c.kept);
    void* q = block_cache::acquire(c.asked);
    EXPECT_EQ(q == p, c.reused) << c.kept / MB << " MB kept, " << c.asked / MB << " MB asked";
    std::memset(q, 3, c.asked);  // the whole request is writable either way
    block_cache::release(q, c.asked);
  }
}

TEST_F(BlockCacheTest, KeepsAtMostFourBlocksAndTheByteBound) {
  {
    block_cache::RetainReleased retain;
    // The acquire in each round runs after the previous round's release, so it can take the block
    // just kept.
    for (int i = 0; i < 6; ++i) block_cache::release(block_cache::acquire(10 * MB), 10 * MB);
  }
  // Each released block is taken again by the next acquire, so only one is kept.
  EXPECT_LE(block_cache::retained_bytes(), 11 * MB);

  std::vector<void*> live;
  // All six blocks, 10 to 15 MB, are held at once, so none of these acquires can reuse another.
  for (int i = 0; i < 6; ++i) live.push_back(block_cache::acquire((10 + i) * MB));
  {
    block_cache::RetainReleased retain;
    for (int i = 0; i < 6; ++i) block_cache::release(live[i], (10 + i) * MB);
  }
  // With at most four blocks kept, the four largest (12 + 13 + 14 + 15 = 54 MB) are expected to
  // stay, and the upper bound adds one megabyte over that sum.
  EXPECT_LE(block_cache::retained_bytes(), (12 + 13 + 14 + 15 + 1) * MB);
  EXPECT_GE(block_cache::retained_bytes(), (12 + 13 + 14 + 15) * MB);

  block_cache::clear();
  live.clear();
  for (int i = 0; i < 3; ++i) live.push_back(block_cache::acquire(100 * MB));
  {
    block_cache::RetainReleased retain;
    for (void* p : live) block_cache::release(p, 100 * MB);
    // This request is larger than every kept block, so it cannot reuse one; its release alone
    // would pass kMaxRetainedBytes.
    void* huge = block_cache::acquire(block_cache::kMaxRetainedBytes + MB);
    block_cache::release(huge, block_cache::kMaxRetainedBytes + MB);
  }
  EXPECT_LE(block_cache::retained_bytes(), block_cache::kMaxRetainedBytes);
  // At least two of the three 100 MB blocks must still be retained after the oversized release.
  EXPECT_GE(block_cache::retained_bytes(), 200 * MB);
}

TEST_F(BlockCacheTest, LargeBuffersOfDroppedResultsAreReused) {
  // 4 Mi floats at 4 bytes each.
  const std::size_t n = 4 * MB;  // 16 MB of floats
  Buffer<float> first(n);
  // Writing the last element shows the whole storage is usable before it is dropped.
  first[n - 1] = 1.0f;
  const float* storage = first.data();
  {
    block_cache::RetainReleased retain;
    // Swapping with an empty temporary frees first's storage while the guard is active, so the
    // block goes into the cache.
    Buffer<float>().swap(first);
  }
  Buffer<float> second(n);
  EXPECT_EQ(second.data(), storage);
  Buffer<float> small(1000);  // small buffers stay with the ordinary allocator
  // The reuse emptied the cache, and the 4000-byte buffer neither took a block nor added one.
  EXPECT_EQ(block_cache::retained_bytes(), 0u);
}

// first_non_finite returns the index of the first NaN or infinity, or the element count when there
// is none.
TEST(FirstNonFinite, FindsTheFirstBadValueAnywhere) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Signed zero, the largest magnitudes and the smallest denormal must all count as finite.
  const float finite[] = {0.0f, -0.0f, std::numeric_limits<float>::max(),
                          -std::numeric_limits<float>::max(),
                          std::numeric_limits<float>::denorm_min()};
  std::vector<float> y(5000);
  for (std::size_t i = 0; i < y.size(); ++i) y[i] = finite[i % 5];
  EXPECT_EQ(first_non_finite(FloatView(y)), y.size());
  // Positions on either side of 1024 and at the very end, for every kind of bad value.
  for (std::size_t at : {std::size_t{0}, std::size_t{1023}, std::size_t{1024}, std::size_t{4999}}) {
    for (float bad : {nan, inf, -inf}) {
      std::vector<float> z = y;
      z[at] = bad;
      // The bound check skips the second NaN when the first one is the last element.
      if (at + 7 < z.size()) z[at + 7] = nan;  // a later bad value never wins
      EXPECT_EQ(first_non_finite(FloatView(z)), at);
      // The same values read with a stride of two.
      std::vector<float> spread(2 * z.size());
      for (std::size_t i = 0; i < z.size(); ++i) spread[2 * i] = z[i];
      // The view reads the even slots of spread; the odd slots hold zeros, which must never be
      // reported.
      EXPECT_EQ(first_non_finite(FloatView(spread.data(), z.size(), 2)), at);
    }
  }
}

}  // namespace
}  // namespace tavren
