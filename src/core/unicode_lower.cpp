// Full Unicode lower-casing of UTF-8 text.
#include <locale.h>
#include <wctype.h>

#include <string>
#include <vector>

#include "core/text.hpp"

namespace tavren {
namespace {

// Single code points map through the C library's Unicode tables
// (the C.UTF-8 locale, opened once and never changed, so no global locale
// is touched); the two mappings that are not one code point to one are
// added here: U+0130 becomes "i" + U+0307, and a capital sigma that ends a
// word becomes the final form U+03C2.

locale_t utf8_locale() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return static_cast<char32_t>(ascii_lower(static_cast<char>(c)));
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

bool is_cased(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const locale_t loc = utf8_locale();
  if (loc == static_cast<locale_t>(0)) return false;
  const auto w = static_cast<wint_t>(c);
  return iswupper_l(w, loc) || iswlower_l(w, loc) || towlower_l(w, loc) != w ||
         towupper_l(w, loc) != w;
}

// Marks and word-inner punctuation that the final-sigma rule looks through
// (the common part of Unicode's Case_Ignorable property).
bool is_case_ignorable(char32_t c) {
  return c == 0x27 || c == 0x2E || c == 0x3A || c == 0x5E || c == 0x60 || c == 0xA8 || c == 0xAD ||
         c == 0xAF || c == 0xB4 || c == 0xB7 || c == 0xB8 || (c >= 0x2B0 && c <= 0x36F) ||
         c == 0x374 || c == 0x375 || c == 0x37A || c == 0x384 || c == 0x385 || c == 0x387 ||
         (c >= 0x483 && c <= 0x489) || c == 0x2018 || c == 0x2019 || c == 0x2024 || c == 0x2027 ||
         (c >= 0x1AB0 && c <= 0x1AFF) || (c >= 0x1DC0 && c <= 0x1DFF) ||
         (c >= 0x20D0 && c <= 0x20FF) || (c >= 0xFE00 && c <= 0xFE0F) ||
         (c >= 0xFE20 && c <= 0xFE2F);
}

// A decoded code point, or (for a malformed byte) the byte itself, kept.
struct Unit {
  char32_t cp;
  bool raw;
};

std::vector<Unit> decode(std::string_view s) {
  std::vector<Unit> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t len = b0 < 0x80           ? 1
                            : (b0 >> 5) == 0x6  ? 2
                            : (b0 >> 4) == 0xE  ? 3
                            : (b0 >> 3) == 0x1E ? 4
                                                : 0;
    bool ok = len > 0 && i + len <= s.size();
    char32_t cp = len == 1 ? b0 : b0 & (0x7Fu >> len);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      ok = (b >> 6) == 0x2;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (!ok) {
      out.push_back({b0, true});
      ++i;
      continue;
    }
    out.push_back({cp, false});
    i += len;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Whether the capital sigma at `i` ends a word: a cased letter before it and
// none after it, looking through case-ignorable code points.
bool is_final_sigma(const std::vector<Unit>& u, std::size_t i) {
  bool before = false;
  for (std::size_t j = i; j-- > 0;) {
    if (u[j].raw || !is_case_ignorable(u[j].cp)) {
      before = !u[j].raw && is_cased(u[j].cp);
      break;
    }
  }
  if (!before) return false;
  for (std::size_t j = i + 1; j < u.size(); ++j) {
    if (u[j].raw || !is_case_ignorable(u[j].cp)) return u[j].raw || !is_cased(u[j].cp);
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  const std::vector<Unit> units = decode(s);
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit& u = units[i];
    if (u.raw) {
      out += static_cast<char>(u.cp);
    } else if (u.cp == 0x130) {  // capital I with dot above
      out += 'i';
      append_utf8(out, 0x307);
    } else if (u.cp == 0x3A3) {  // capital sigma
      append_utf8(out, is_final_sigma(units, i) ? 0x3C2 : 0x3C3);
    } else {
      append_utf8(out, lower_code_point(u.cp));
    }
  }
  return out;
}

}  // namespace tavren
