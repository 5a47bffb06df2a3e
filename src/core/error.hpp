// Library-wide error values.
//
// Every library function returns its result or exactly one TavrenError; none
// prints, logs or retries. Each kind carries the payload needed to build its
// one-line English message. The binding layer maps kinds to Python exception
// types; batch functions classify them with error_kind().
//
// An internal invariant failure (a state that valid input never reaches) is
// not a TavrenError: it is thrown as InternalError and surfaces in Python as
// an exception outside the Exception hierarchy.
#pragma once

#include <cstdint>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace tavren {

enum class ErrorKind : std::uint8_t {
  AudioFile,
  UnsupportedFormat,
  Decode,
  InvalidParameter,
  ShapeMismatch,
  InvalidAudio,
  Fft,
  ConvergenceFailed,
  Numerical,
  ModelError,
  NoPitchDetected,
  InsufficientData,
};

class TavrenError {
 public:
  static TavrenError audio_file(std::string text);
  static TavrenError unsupported_format(std::string text);
  static TavrenError decode(std::string text);
  // `param` is a fixed name (a string literal) naming the offending parameter.
  static TavrenError invalid_parameter(const char* param, std::string reason);
  static TavrenError shape_mismatch(std::string expected, std::string got);
  static TavrenError invalid_audio(std::string text);
  static TavrenError fft(std::string text);
  static TavrenError convergence_failed(std::uint64_t iterations);
  static TavrenError numerical(std::string text);
  static TavrenError model(std::string text);
  static TavrenError no_pitch_detected();
  static TavrenError insufficient_data(std::uint64_t needed, std::uint64_t got);

  ErrorKind kind() const { return kind_; }
  // The user-facing text, e.g. "Insufficient data: need at least 2048 samples, got 100".
  std::string message() const;
  // Kind name and payload fields by name, for diagnostics only.
  std::string debug() const;
  // Short classification used by batch error records ("io", "decode", ...):
  // the kind's own, unless classified_as() gave another.
  const char* error_kind() const;
  // The same error (kind, text, Python exception type) classified in batch
  // records as `batch_kind` is: a fault that one reader reports under one
  // kind and another under a different one (an empty file refused by the
  // WAV reader as a file error, by the general decoder as an unknown
  // format) is then classified alike whichever reader met it.
  TavrenError classified_as(ErrorKind batch_kind) &&;

  const std::string& text() const { return text_; }
  const char* param() const { return param_; }

 private:
  TavrenError(ErrorKind kind) : kind_(kind) {}
  ErrorKind kind_;
  ErrorKind batch_kind_ = kind_;  // what error_kind() names
  const char* param_ = "";
  std::string text_;   // text payload, `reason`, or `expected`
  std::string text2_;  // `got` of ShapeMismatch
  std::uint64_t n1_ = 0;  // iterations or needed
  std::uint64_t n2_ = 0;  // got of InsufficientData
};

template <class T>
using Result = std::expected<T, TavrenError>;

inline std::unexpected<TavrenError> fail(TavrenError e) {
  return std::unexpected<TavrenError>(std::move(e));
}

// Thrown when an internal invariant fails; never for bad input.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Throws InternalError with `what` when `cond` is false.
inline void invariant(bool cond, const char* what) {
  if (!cond) throw InternalError(what);
}

// Shortest text that reads back as the same 32-bit float ("2", "1.5").
std::string format_f32(float v);

}  // namespace tavren
