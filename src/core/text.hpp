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
inline bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace tavren
