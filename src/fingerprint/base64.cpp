#include "fingerprint/base64.hpp"

#include <array>

#include "core/text.hpp"

namespace tavren {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int PAD = -2;
constexpr int INVALID = -1;

// Character -> 6-bit value, PAD for '=', INVALID for everything else.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (int& v : t) v = INVALID;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = i;
  t['='] = PAD;
  return t;
}
constexpr std::array<int, 256> TABLE = make_table();

}  // namespace

std::string encode_base64(const std::vector<std::uint32_t>& fingerprint) {
  std::vector<unsigned char> bytes;
  bytes.reserve(fingerprint.size() * 4);
  for (std::uint32_t w : fingerprint)
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back((w >> shift) & 0xFF);

  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) |
                                (left > 1 ? std::uint32_t{bytes[i + 1]} << 8 : 0) |
                                (left > 2 ? std::uint32_t{bytes[i + 2]} : 0);
    out += ALPHABET[(group >> 18) & 63];
    out += ALPHABET[(group >> 12) & 63];
    out += left > 1 ? ALPHABET[(group >> 6) & 63] : '=';
    out += left > 2 ? ALPHABET[group & 63] : '=';
  }
  return out;
}

std::optional<std::vector<std::uint32_t>> decode_base64(std::string_view text) {
  const std::string_view s = trim_unicode_space(text);
  if (s.size() % 4 != 0) return std::nullopt;

  std::vector<unsigned char> bytes(s.size() / 4 * 3);
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    const int v0 = TABLE[static_cast<unsigned char>(s[i])];
    const int v1 = TABLE[static_cast<unsigned char>(s[i + 1])];
    const int v2 = TABLE[static_cast<unsigned char>(s[i + 2])];
    const int v3 = TABLE[static_cast<unsigned char>(s[i + 3])];
    if ((v0 | v1 | v2 | v3) >= 0) {  // four alphabet characters: the common case
      const auto group = static_cast<std::uint32_t>(v0 << 18 | v1 << 12 | v2 << 6 | v3);
      bytes[n] = static_cast<unsigned char>(group >> 16);
      bytes[n + 1] = static_cast<unsigned char>(group >> 8);
      bytes[n + 2] = static_cast<unsigned char>(group);
      n += 3;
      continue;
    }
    if (v0 < 0 || v1 < 0 || v2 == INVALID || v3 == INVALID) return std::nullopt;
    // "=" in third place with a character in fourth ("AQ=A") would make the
    // third byte out of bits the second byte never had: refused.
    if (v2 == PAD && v3 != PAD) return std::nullopt;
    // The fourth character is "=" here: the group gives one byte, or two
    // when the third is a character.
    const auto group = static_cast<std::uint32_t>(v0 << 18 | v1 << 12 | (v2 == PAD ? 0 : v2 << 6));
    bytes[n++] = static_cast<unsigned char>(group >> 16);
    if (v2 != PAD) bytes[n++] = static_cast<unsigned char>(group >> 8);
  }
  bytes.resize(n);
  if (bytes.size() % 4 != 0) return std::nullopt;

  std::vector<std::uint32_t> words(bytes.size() / 4);
  for (std::size_t w = 0; w < words.size(); ++w)
    for (int b = 0; b < 4; ++b) words[w] |= std::uint32_t{bytes[4 * w + b]} << (8 * b);
  return words;
}

}  // namespace tavren
