// Path and string helpers shared by the file readers: the extension used for
// format decisions and ASCII case-insensitive comparison.
#include "core/audio/decoded.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <string_view>

namespace tavren {

namespace {

// True when `s` is well-formed UTF-8: no overlong forms, no surrogates, no
// code point above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;  // allowed range of the second byte
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;  // overlong
      if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;  // overlong
      if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

std::string path_extension(const std::string& path) {
  const std::string_view p(path);
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // No dot, or a leading dot that marks a hidden file rather than an extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return {};
  return std::string(ext);
}

}  // namespace tavren

namespace tavren {

std::string implausible_rate_text(std::int64_t rate) {
  return "sample rate " + std::to_string(rate) + " Hz is outside the supported " +
         std::to_string(MIN_SAMPLE_RATE) + " to " + std::to_string(MAX_SAMPLE_RATE) + " Hz";
}

std::string implausible_channels_text(std::int64_t channels) {
  return std::to_string(channels) + " channels: at most " + std::to_string(MAX_CHANNELS) +
         " are supported";
}

}  // namespace tavren

namespace tavren {

std::vector<std::string> DecodeReport::warnings() const {
  std::vector<std::string> out;
  const double allowed = std::max(kDeclaredShortfallSec, kDeclaredShortfallShare * declared_sec);
  if (declared_sec > 0.0 && decoded_sec < declared_sec - allowed) {
    char text[96];
    std::snprintf(text, sizeof text, "ended at %.2f s of a declared %.2f s", decoded_sec,
                  declared_sec);
    out.emplace_back(text);
  }
  if (skipped_bytes >= kReportedSkippedBytes)
    out.push_back("skipped " + std::to_string(skipped_bytes) + " bytes of damaged data");
  if (damaged_packets > 0)
    out.push_back("skipped " + std::to_string(damaged_packets) + " damaged packet" +
                  (damaged_packets == 1 ? "" : "s"));
  if (decoder_resets == 1) out.emplace_back("decoder reset once");
  if (decoder_resets > 1)
    out.push_back("decoder reset " + std::to_string(decoder_resets) + " times");
  return out;
}

}  // namespace tavren
