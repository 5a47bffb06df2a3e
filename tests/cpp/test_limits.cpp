// The shared size limit and the parameter checks built on it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "core/fft/fft.hpp"
#include "core/limits.hpp"

namespace tavren {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The message of a failed check, or "" when it passed.
std::string message(const Result<void>& r) { return r ? std::string() : r.error().message(); }

TEST(Limits, SizesAreCountedUpToTheLimitInclusive) {
  EXPECT_EQ(kMaxElements, 2147483647u);
  EXPECT_EQ(message(check_size("n", 0)), "");
  EXPECT_EQ(message(check_size("n", kMaxElements)), "");
  EXPECT_EQ(message(check_size("n", kMaxElements + 1)),
            "Invalid parameter `n`: too large: 2147483648, the limit is 2147483647");
  EXPECT_EQ(message(check_positive_size("n", 0)), "Invalid parameter `n`: must be > 0");
  EXPECT_EQ(message(check_positive_size("n", 1)), "");
  EXPECT_EQ(message(check_positive_size("n", kU64Max)),
            "Invalid parameter `n`: too large: 18446744073709551615, the limit is 2147483647");
  // A rate sizes nothing: only zero is refused.
  EXPECT_EQ(message(check_nonzero("sr", 0)), "Invalid parameter `sr`: must be > 0");
  EXPECT_EQ(message(check_nonzero("sr", kU64Max)), "");
}

TEST(Limits, ElementCountsNeverOverflow) {
  EXPECT_EQ(message(check_elements("n_mels", 0, kU64Max)), "");
  EXPECT_EQ(message(check_elements("n_mels", 1, kMaxElements)), "");
  EXPECT_EQ(message(check_elements("n_mels", 2, std::uint64_t{1} << 30)),
            "Invalid parameter `n_mels`: too large: the result would hold 2 x 1073741824 "
            "values, more than the limit of 2147483647");
  // 2^32 x 2^32 wraps to 0 in 64 bits; it must not pass for an empty result.
  EXPECT_FALSE(check_elements("n_mels", std::uint64_t{1} << 32, std::uint64_t{1} << 32));
  EXPECT_FALSE(check_elements("n_mels", kU64Max, kU64Max));
  EXPECT_EQ(message(check_length("hop_length", kMaxElements)), "");
  EXPECT_EQ(message(check_length("hop_length", kMaxElements + 1)),
            "Invalid parameter `hop_length`: too large: the result would hold 2147483648 values, "
            "more than the limit of 2147483647");
}

TEST(Limits, FloatParametersNameTheirValue) {
  struct Case {
    Result<void> got;
    const char* message;
  };
  const Case cases[] = {
      {check_positive("sr", 22050.0f), ""},
      {check_positive("sr", 0.0f), "Invalid parameter `sr`: must be finite and > 0, got 0"},
      {check_positive("sr", -0.0f), "Invalid parameter `sr`: must be finite and > 0, got -0"},
      {check_positive("sr", kNaN), "Invalid parameter `sr`: must be finite and > 0, got nan"},
      {check_positive("sr", kInf), "Invalid parameter `sr`: must be finite and > 0, got inf"},
      {check_positive("sr", 1e-45f), ""},  // the smallest subnormal is still > 0
      {check_non_negative("bias", 0.0f), ""},
      {check_non_negative("bias", -1e-30f),
       "Invalid parameter `bias`: must be finite and >= 0, got -1e-30"},
      {check_non_negative("bias", -kInf),
       "Invalid parameter `bias`: must be finite and >= 0, got -inf"},
      {check_finite("delta", -5.0f), ""},
      {check_finite("delta", kNaN), "Invalid parameter `delta`: must be finite, got nan"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.got), c.message);
}

TEST(Limits, FirstFailureKeepsTheOrder) {
  EXPECT_EQ(message(first_failure({})), "");
  EXPECT_EQ(message(first_failure({check_positive("a", 1.0f), check_positive_size("b", 0),
                                   check_positive("c", kNaN)})),
            "Invalid parameter `b`: must be > 0");
}

TEST(Limits, FftLengthsStopAtTheTransformLimit) {
  EXPECT_EQ(message(check_fft_length("n_fft", 1)), "");
  EXPECT_EQ(message(check_fft_length("n_fft", kMaxFftLength)), "");
  EXPECT_EQ(message(check_fft_length("n_fft", 0)), "Invalid parameter `n_fft`: must be > 0");
  EXPECT_EQ(message(check_fft_length("n_fft", kMaxFftLength + 1)),
            "Invalid parameter `n_fft`: too large: 1073741825, the FFT length limit is "
            "1073741824");
  EXPECT_LT(kMaxFftLength, kMaxElements);
}

}  // namespace
}  // namespace tavren
