#include "core/error.hpp"

#include <charconv>

namespace tavren {

TavrenError TavrenError::audio_file(std::string text) {
  TavrenError e(ErrorKind::AudioFile);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::unsupported_format(std::string text) {
  TavrenError e(ErrorKind::UnsupportedFormat);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::decode(std::string text) {
  TavrenError e(ErrorKind::Decode);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::invalid_parameter(const char* param, std::string reason) {
  TavrenError e(ErrorKind::InvalidParameter);
  e.param_ = param;
  e.text_ = std::move(reason);
  return e;
}
TavrenError TavrenError::shape_mismatch(std::string expected, std::string got) {
  TavrenError e(ErrorKind::ShapeMismatch);
  e.text_ = std::move(expected);
  e.text2_ = std::move(got);
  return e;
}
TavrenError TavrenError::invalid_audio(std::string text) {
  TavrenError e(ErrorKind::InvalidAudio);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::fft(std::string text) {
  TavrenError e(ErrorKind::Fft);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::convergence_failed(std::uint64_t iterations) {
  TavrenError e(ErrorKind::ConvergenceFailed);
  e.n1_ = iterations;
  return e;
}
TavrenError TavrenError::numerical(std::string text) {
  TavrenError e(ErrorKind::Numerical);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::model(std::string text) {
  TavrenError e(ErrorKind::ModelError);
  e.text_ = std::move(text);
  return e;
}
TavrenError TavrenError::no_pitch_detected() { return TavrenError(ErrorKind::NoPitchDetected); }
TavrenError TavrenError::insufficient_data(std::uint64_t needed, std::uint64_t got) {
  TavrenError e(ErrorKind::InsufficientData);
  e.n1_ = needed;
  e.n2_ = got;
  return e;
}

std::string TavrenError::message() const {
  switch (kind_) {
    case ErrorKind::AudioFile: return "Audio file error: " + text_;
    case ErrorKind::UnsupportedFormat: return "Unsupported audio format: " + text_;
    case ErrorKind::Decode: return "Audio decoding error: " + text_;
    case ErrorKind::InvalidParameter:
      return std::string("Invalid parameter `") + param_ + "`: " + text_;
    case ErrorKind::ShapeMismatch: return "Shape mismatch: expected " + text_ + ", got " + text2_;
    case ErrorKind::InvalidAudio: return "Audio validation failed: " + text_;
    case ErrorKind::Fft: return "FFT error: " + text_;
    case ErrorKind::ConvergenceFailed:
      return "Convergence failed after " + std::to_string(n1_) + " iterations";
    case ErrorKind::Numerical: return "Numerical error: " + text_;
    case ErrorKind::ModelError: return "Genre model error: " + text_;
    case ErrorKind::NoPitchDetected: return "No pitch detected in signal";
    case ErrorKind::InsufficientData:
      return "Insufficient data: need at least " + std::to_string(n1_) + " samples, got " +
             std::to_string(n2_);
  }
  return "unknown error";
}

std::string TavrenError::debug() const {
  switch (kind_) {
    case ErrorKind::AudioFile: return "AudioFile(" + text_ + ")";
    case ErrorKind::UnsupportedFormat: return "UnsupportedFormat(" + text_ + ")";
    case ErrorKind::Decode: return "Decode(" + text_ + ")";
    case ErrorKind::InvalidParameter:
      return std::string("InvalidParameter { param: ") + param_ + ", reason: " + text_ + " }";
    case ErrorKind::ShapeMismatch:
      return "ShapeMismatch { expected: " + text_ + ", got: " + text2_ + " }";
    case ErrorKind::InvalidAudio: return "InvalidAudio(" + text_ + ")";
    case ErrorKind::Fft: return "Fft(" + text_ + ")";
    case ErrorKind::ConvergenceFailed:
      return "ConvergenceFailed { iterations: " + std::to_string(n1_) + " }";
    case ErrorKind::Numerical: return "Numerical(" + text_ + ")";
    case ErrorKind::ModelError: return "ModelError(" + text_ + ")";
    case ErrorKind::NoPitchDetected: return "NoPitchDetected";
    case ErrorKind::InsufficientData:
      return "InsufficientData { needed: " + std::to_string(n1_) + ", got: " +
             std::to_string(n2_) + " }";
  }
  return "Unknown";
}

TavrenError TavrenError::classified_as(ErrorKind batch_kind) && {
  batch_kind_ = batch_kind;
  return std::move(*this);
}

const char* TavrenError::error_kind() const {
  switch (batch_kind_) {
    case ErrorKind::AudioFile: return "io";
    case ErrorKind::UnsupportedFormat: return "unsupported_format";
    case ErrorKind::Decode: return "decode";
    case ErrorKind::InvalidParameter:
    case ErrorKind::ShapeMismatch:
    case ErrorKind::InvalidAudio: return "invalid_audio";
    case ErrorKind::Fft:
    case ErrorKind::ConvergenceFailed:
    case ErrorKind::Numerical:
    case ErrorKind::NoPitchDetected: return "compute";
    case ErrorKind::ModelError: return "model";
    case ErrorKind::InsufficientData: return "insufficient_data";
  }
  return "compute";
}

std::string format_f32(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace tavren
