#include "core/limits.hpp"

#include <cmath>
#include <string>

namespace tavren {
namespace {

const std::string kLimitText = std::to_string(kMaxElements);

}  // namespace

Result<void> check_size(const char* param, std::uint64_t value) {
  if (value > kMaxElements) {
    return fail(TavrenError::invalid_parameter(
        param, "too large: " + std::to_string(value) + ", the limit is " + kLimitText));
  }
  return {};
}

Result<void> check_positive_size(const char* param, std::uint64_t value) {
  if (value == 0) return fail(TavrenError::invalid_parameter(param, "must be > 0"));
  return check_size(param, value);
}

Result<void> check_nonzero(const char* param, std::uint64_t value) {
  if (value == 0) return fail(TavrenError::invalid_parameter(param, "must be > 0"));
  return {};
}

Result<void> check_length(const char* param, std::uint64_t n) {
  if (n > kMaxElements) {
    return fail(TavrenError::invalid_parameter(
        param, "too large: the result would hold " + std::to_string(n) +
                   " values, more than the limit of " + kLimitText));
  }
  return {};
}

Result<void> check_elements(const char* param, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n = 0;
  if (__builtin_mul_overflow(rows, cols, &n) || n > kMaxElements) {
    return fail(TavrenError::invalid_parameter(
        param, "too large: the result would hold " + std::to_string(rows) + " x " +
                   std::to_string(cols) + " values, more than the limit of " + kLimitText));
  }
  return {};
}

Result<void> check_positive(const char* param, float value) {
  if (!std::isfinite(value) || !(value > 0.0f)) {
    return fail(
        TavrenError::invalid_parameter(param, "must be finite and > 0, got " + format_f32(value)));
  }
  return {};
}

Result<void> check_non_negative(const char* param, float value) {
  if (!std::isfinite(value) || !(value >= 0.0f)) {
    return fail(
        TavrenError::invalid_parameter(param, "must be finite and >= 0, got " + format_f32(value)));
  }
  return {};
}

Result<void> check_finite(const char* param, float value) {
  if (!std::isfinite(value)) {
    return fail(TavrenError::invalid_parameter(param, "must be finite, got " + format_f32(value)));
  }
  return {};
}

Result<void> first_failure(std::initializer_list<Result<void>> checks) {
  for (const Result<void>& c : checks) {
    if (!c) return fail(c.error());
  }
  return {};
}

}  // namespace tavren
