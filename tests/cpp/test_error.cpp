// Error messages and batch classification of every error kind.
#include <gtest/gtest.h>

#include "core/error.hpp"

namespace tavren {
namespace {

struct Case {
  TavrenError error;
  const char* message;
  const char* kind;
};

TEST(TavrenError, MessagesAndBatchKinds) {
  const Case cases[] = {
      {TavrenError::audio_file("a.wav: No such file"), "Audio file error: a.wav: No such file",
       "io"},
      {TavrenError::unsupported_format("x"), "Unsupported audio format: x", "unsupported_format"},
      {TavrenError::decode("bad"), "Audio decoding error: bad", "decode"},
      {TavrenError::invalid_parameter("sr", "sample rate must be greater than zero"),
       "Invalid parameter `sr`: sample rate must be greater than zero", "invalid_audio"},
      {TavrenError::shape_mismatch("(12, n)", "(13, 4)"),
       "Shape mismatch: expected (12, n), got (13, 4)", "invalid_audio"},
      {TavrenError::invalid_audio("empty"), "Audio validation failed: empty", "invalid_audio"},
      {TavrenError::fft("plan"), "FFT error: plan", "compute"},
      {TavrenError::convergence_failed(100), "Convergence failed after 100 iterations", "compute"},
      {TavrenError::numerical("nan"), "Numerical error: nan", "compute"},
      {TavrenError::model("vocalness model: missing id"),
       "Genre model error: vocalness model: missing id", "model"},
      {TavrenError::no_pitch_detected(), "No pitch detected in signal", "compute"},
      {TavrenError::insufficient_data(2048, 100),
       "Insufficient data: need at least 2048 samples, got 100", "insufficient_data"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_STREQ(c.error.error_kind(), c.kind) << c.message;
  }
}

TEST(TavrenError, DebugFormNamesFields) {
  EXPECT_EQ(TavrenError::insufficient_data(2048, 100).debug(),
            "InsufficientData { needed: 2048, got: 100 }");
  EXPECT_EQ(TavrenError::invalid_parameter("offset", "r").debug(),
            "InvalidParameter { param: offset, reason: r }");
}

TEST(TavrenError, ShortestFloatText) {
  EXPECT_EQ(format_f32(2.0f), "2");
  EXPECT_EQ(format_f32(1.5f), "1.5");
  EXPECT_EQ(format_f32(0.1f), "0.1");
  EXPECT_EQ(format_f32(3.0000002f), "3.0000002");
}

TEST(Invariant, ThrowsInternalError) {
  EXPECT_NO_THROW(invariant(true, "fine"));
  EXPECT_THROW(invariant(false, "broken"), InternalError);
}

}  // namespace
}  // namespace tavren
