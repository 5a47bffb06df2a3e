// Tag value rules: how a (key, value) pair found in a file fills TrackTags.
// Keys are FFmpeg's generic metadata keys, compared ASCII case-insensitively;
// values are trimmed text, four-digit years and leading track numbers.
#include "core/audio/tags.hpp"
#include "core/text.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace tavren {

namespace {

// Decodes the UTF-8 sequence starting at s[i]; returns its code point and
// stores its length, or returns -1 for a malformed sequence.
long decode_utf8_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  long cp = 0;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  if (s.size() - i < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// White space by code point (tags padded with no-break or ideographic
// spaces trim like tags padded with ASCII blanks); a malformed sequence (-1)
// is not.
bool is_space(long cp) { return cp >= 0 && is_unicode_space(static_cast<char32_t>(cp)); }

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    if (!is_space(decode_utf8_at(s, begin, len))) break;
    begin += len;
  }
  // Walk back to the start of the last code point (skipping continuation
  // bytes) and drop it while it is whitespace.
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    const long cp = decode_utf8_at(s, start, len);
    if (start + len != end || !is_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Leading run of ASCII digits of the trimmed value.
std::string_view leading_digits(std::string_view value) {
  const std::string_view t = trim(value);
  std::size_t n = 0;
  while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
  return t.substr(0, n);
}


enum class Field { None, Title, Artist, Album, Genre, Year, OriginalYear, TrackNo };

// The field a generic key fills. Release dates arrive as "date" from most
// demuxers (ID3v2.4 TDRC/TDRL and ID3v2.3 TYER are folded into it); the raw
// frame names are accepted too for tags that reach us unconverted.
Field field_of(const std::string& key) {
  if (key == "title") return Field::Title;
  if (key == "artist") return Field::Artist;
  if (key == "album") return Field::Album;
  if (key == "genre") return Field::Genre;
  if (key == "date" || key == "year" || key == "tdrc" || key == "tdrl" || key == "tyer" ||
      key == "tye") {
    return Field::Year;
  }
  if (key == "originaldate" || key == "original_date") return Field::OriginalYear;
  if (key == "track") return Field::TrackNo;
  return Field::None;
}

// Keys naming the original release year as tagging tools write them: Vorbis
// comments, ID3v2 user text frames ("TXXX:ORIGINALYEAR") and the ID3v2.3/2.4
// frames TORY/TDOR.
bool is_original_year_alias(std::string key) {
  constexpr std::string_view kTxxx = "txxx:";
  if (key.starts_with(kTxxx)) key.erase(0, kTxxx.size());
  return key == "originalyear" || key == "originaldate" || key == "tory" || key == "tdor";
}

template <class T>
void set_if_absent(std::optional<T>& field, std::optional<T> value) {
  if (!field && value) field = std::move(value);
}

}  // namespace

std::optional<std::string> tag_text(std::string_view value) {
  const std::string_view t = trim(value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::uint32_t> tag_year(std::string_view value) {
  const std::string_view d = leading_digits(value);
  if (d.size() != 4) return std::nullopt;
  std::uint32_t year = 0;
  for (char c : d) year = year * 10 + static_cast<std::uint32_t>(c - '0');
  return year;
}

std::optional<std::uint32_t> tag_track_no(std::string_view value) {
  const std::string_view d = leading_digits(value);
  if (d.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t n = 0;
  for (char c : d) {
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    if (n > kMax) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

void apply_tag(TrackTags& tags, std::string_view raw_key, std::string_view value) {
  const std::string key = ascii_lower(raw_key);
  switch (field_of(key)) {
    case Field::Title: set_if_absent(tags.title, tag_text(value)); break;
    case Field::Artist: set_if_absent(tags.artist, tag_text(value)); break;
    case Field::Album: set_if_absent(tags.album, tag_text(value)); break;
    case Field::Genre: set_if_absent(tags.genre, tag_text(value)); break;
    case Field::Year: set_if_absent(tags.year, tag_year(value)); break;
    case Field::OriginalYear: set_if_absent(tags.original_year, tag_year(value)); break;
    case Field::TrackNo: set_if_absent(tags.track_no, tag_track_no(value)); break;
    case Field::None:
      if (!tags.original_year && is_original_year_alias(key)) {
        tags.original_year = tag_year(value);
      }
      break;
  }
}

}  // namespace tavren
