// Text helpers shared by the readers of outside text.
//
// ASCII case folding for the names callers pass (windows, pad modes, onset
// methods, file extensions, tag keys). Only A-Z change; every other byte,
// UTF-8 included, compares exactly.
#pragma once

#include <string>
#include <string_view>

namespace tavren {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

// The Unicode White_Space property: text padded with no-break or
// ideographic spaces trims like text padded with ASCII blanks (tags,
// fingerprint texts, key names, model labels).
// `s` (UTF-8) lower-cased as Python's str.lower() does it: every code point
// by the Unicode tables (through the C.UTF-8 locale; the global locale is
// never touched), U+0130 to "i" + U+0307, a capital sigma that ends a word
// to the final form. Malformed bytes are kept as they are.
std::string unicode_lower(std::string_view s);

inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of one complete UTF-8 sequence `s`; a value outside
// Unicode (never whitespace) when it is malformed, so trimming stops there
// and the decoder rejects the text.
inline char32_t utf8_code_point(std::string_view s) {
  constexpr char32_t kBad = 0xFFFFFFFF;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (s.size() == 1) return b0 < 0x80 ? b0 : kBad;
  char32_t c = s.size() == 2 ? (b0 & 0x1Fu) : s.size() == 3 ? (b0 & 0x0Fu) : (b0 & 0x07u);
  for (std::size_t i = 1; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (b & 0x3Fu);
  }
  return c;
}

// Byte length of the UTF-8 sequence starting with `lead` (1 when malformed).
inline std::size_t utf8_sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) return 4;
  if (lead >= 0xE0) return lead < 0xF0 ? 3 : 1;
  if (lead >= 0xC0) return 2;
  return 1;
}

// `s` (UTF-8) without Unicode white space at either end; a malformed
// sequence is never white space, so trimming stops there.
inline std::string_view trim_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const std::size_t n = utf8_sequence_length(static_cast<unsigned char>(s.front()));
    if (n > s.size() || !is_unicode_space(utf8_code_point(s.substr(0, n)))) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    // Step back over at most three continuation bytes to the lead byte.
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const std::string_view last = s.substr(start);
    if (utf8_sequence_length(static_cast<unsigned char>(last.front())) != last.size() ||
        !is_unicode_space(utf8_code_point(last)))
      break;
    s.remove_suffix(last.size());
  }
  return s;
}

}  // namespace tavren
