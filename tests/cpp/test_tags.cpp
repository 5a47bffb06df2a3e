// Tag value rules and key mapping (tags.hpp), plus path_extension and
// iequals_ascii (decoded.hpp), which decide how files are routed.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/audio/decoded.hpp"
#include "core/audio/tags.hpp"

namespace tavren {
namespace {

using U32 = std::optional<std::uint32_t>;

// One raw tag string with the year and track number the two parsers should return for it;
// std::nullopt means the value must be rejected.
struct NumberCase {
  const char* value;
  U32 year;
  U32 track;
};

// The cases want a year only from four leading digits, with an optional date or time after them,
// once surrounding spaces are trimmed: "19" and "20190501" give no year. Track numbers take the
// digits before a slash, so "03/10" gives 3. They must fit in 32 bits: 4294967295 passes and one
// more fails.
TEST(TagValues, YearAndTrackNumber) {
  const NumberCase cases[] = {
      {"1999-12-31", 1999u, 1999u},
      {"  2019-05-01T10:00 ", 2019u, 2019u},
      {"2001", 2001u, 2001u},
      {"0000", 0u, 0u},
      {"19", std::nullopt, 19u},
      {"20190501", std::nullopt, 20190501u},
      {"03/10", std::nullopt, 3u},
      {"7/12", std::nullopt, 7u},
      {" 12 ", std::nullopt, 12u},
      {"4294967295", std::nullopt, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt},
      {"99999999999999999999", std::nullopt, std::nullopt},
      {"/12", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"c. 1970", std::nullopt, std::nullopt},
      {"-1999", std::nullopt, std::nullopt},
      // Fullwidth digits are not ASCII digits.
      {"\xEF\xBC\x91\xEF\xBC\x99\xEF\xBC\x99\xEF\xBC\x99", std::nullopt, std::nullopt},
  };
  // Both parsers read every value, so a single string checks the year rule and the track rule side
  // by side.
  for (const auto& c : cases) {
    // Labels any failure with the value being parsed, since the loop alone would only report the
    // shared line.
    SCOPED_TRACE(std::string("value '") + c.value + "'");
    EXPECT_EQ(tag_year(c.value), c.year);
    EXPECT_EQ(tag_track_no(c.value), c.track);
  }
}

// tag_text should trim ASCII whitespace and the marked Unicode spaces from both ends and keep
// inner runs of spaces. It should return nothing when nothing is left, and leave bytes that are
// not spaces untouched.
TEST(TagValues, TextIsTrimmedAndEmptyIsNothing) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"Song", "Song"},
      {"  Song \t\r\n", "Song"},
      {"Two  Words", "Two  Words"},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {"\t\n", std::nullopt},
      {"\xC2\xA0Song\xE3\x80\x80", "Song"},  // no-break space, ideographic space
      {"\xC2\xA0\xE3\x80\x80", std::nullopt},
      {"Caf\xC3\xA9", "Caf\xC3\xA9"},      // a trailing non-space multibyte character stays
      {"x\xFF", "x\xFF"},                  // malformed bytes are kept as they are
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(std::string("value '") + value + "'");
    EXPECT_EQ(tag_text(value), want);
  }
}

// A list of key/value pairs fed to apply_tag in the order written, with the TrackTags expected
// once all of them have been applied.
struct ApplyCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> tags;  // in stored order
  TrackTags want;
};

// Builds the expected TrackTags by positional brace initialisation, so the arguments must follow
// the field order: title, artist, album, genre, year, original year, track number.
TrackTags make_tags(std::optional<std::string> title, std::optional<std::string> artist,
                    std::optional<std::string> album, std::optional<std::string> genre, U32 year,
                    U32 original_year, U32 track_no) {
  return TrackTags{std::move(title), std::move(artist), std::move(album), std::move(genre),
                   year, original_year, track_no};
}

// The cases want keys matched case-insensitively and the first usable value kept for each field.
// An unusable value, such as blank text, the two-digit year "19" or the track "x", is skipped so
// that a later key can still fill the field. Original-date keys, also behind a "TXXX:" prefix,
// fill only original_year. Near misses such as "TXXX:ORIGINALYEARS" or "xoriginalyear" change
// nothing.
TEST(ApplyTag, MapsKeysAndKeepsFirstUsableValue) {
  // Shorthand for an absent text field in the expected tags.
  const std::optional<std::string> none;
  const ApplyCase cases[] = {
      {"standard keys, any case",
       {{"TITLE", "T"}, {"Artist", "A"}, {"album", "B"}, {"GeNrE", "G"}, {"DATE", "1999-12-31"},
        {"track", "03/10"}},
       make_tags("T", "A", "B", "G", 1999u, std::nullopt, 3u)},
      {"first value wins",
       {{"title", "First"}, {"title", "Second"}, {"date", "2001"}, {"date", "2002"}},
       make_tags("First", none, none, none, 2001u, std::nullopt, std::nullopt)},
      {"unusable value does not block a later one",
       {{"title", "   "}, {"title", "Real"}, {"date", "19"}, {"year", "1984"}, {"track", "x"},
        {"track", "7/12"}},
       make_tags("Real", none, none, none, 1984u, std::nullopt, 7u)},
      {"release date key variants",
       {{"TDRC", "2010-01-01"}, {"TYER", "2011"}},
       make_tags(none, none, none, none, 2010u, std::nullopt, std::nullopt)},
      {"original date keys",
       {{"originaldate", "1977-06-01"}, {"original_date", "1978"}},
       make_tags(none, none, none, none, std::nullopt, 1977u, std::nullopt)},
      {"original year through a user text frame",
       {{"TXXX:ORIGINALYEAR", "1975"}},
       make_tags(none, none, none, none, std::nullopt, 1975u, std::nullopt)},
      {"original year aliases",
       {{"ORIGINALYEAR", "1976"}, {"TORY", "1960"}},
       make_tags(none, none, none, none, std::nullopt, 1976u, std::nullopt)},
      {"TDOR alias",
       {{"tdor", "1961-02-03"}},
       make_tags(none, none, none, none, std::nullopt, 1961u, std::nullopt)},
      {"TORY alias behind txxx:",
       {{"txxx:tory", "1962"}},
       make_tags(none, none, none, none, std::nullopt, 1962u, std::nullopt)},
      {"original year does not fill the release year",
       {{"TXXX:ORIGINALDATE", "1970"}},
       make_tags(none, none, none, none, std::nullopt, 1970u, std::nullopt)},
      {"unrelated keys are ignored",
       {{"album_artist", "AA"}, {"comment", "1999"}, {"TXXX:YEAR", "1999"}, {"tracktotal", "9"},
        {"TXXX:ORIGINALYEARS", "1999"}, {"xoriginalyear", "1999"}},
       make_tags(none, none, none, none, std::nullopt, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a default TrackTags, so every field a case does not fill is expected to stay
    // empty.
    TrackTags got;
    // Pairs are applied in stored order, which is what makes "first value wins" observable.
    for (const auto& [key, value] : c.tags) apply_tag(got, key, value);
    // Fields are compared one by one so that a failure names the field that differs.
    EXPECT_EQ(got.title, c.want.title);
    EXPECT_EQ(got.artist, c.want.artist);
    EXPECT_EQ(got.album, c.want.album);
    EXPECT_EQ(got.genre, c.want.genre);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.original_year, c.want.original_year);
    EXPECT_EQ(got.track_no, c.want.track_no);
  }
}

// Only the text after the last dot of the final path component counts. A dot in a directory, a
// leading dot, a trailing dot or a trailing slash all give "". An extension that is not valid
// UTF-8 also gives "", while a valid multibyte one comes back unchanged, case included.
TEST(PathExtension, LastComponentOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"song.mp3", "mp3"},
      {"/music/a.b/song.FLAC", "FLAC"},
      {"x.tar.WAV", "WAV"},
      {"a/.wav", ""},
      {".wav", ""},
      {"dir.d/file", ""},
      {"noext", ""},
      {"trailing.", ""},
      {"", ""},
      {"a/b.c/", ""},
      {"..", ""},
      {"caf\xC3\xA9.\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"bad.\xFFmp3", ""},         // not UTF-8
      {"bad.\xC0\xAF", ""},        // overlong encoding
      {"bad.\xED\xA0\x80", ""},    // surrogate
  };
  for (const auto& [path, want] : cases) {
    SCOPED_TRACE(std::string("path '") + path + "'");
    EXPECT_EQ(path_extension(path), want);
  }
}

// Both strings must have the same length and only ASCII letters fold, so a prefix never matches
// and non-ASCII letters differing in case stay unequal.
TEST(IEqualsAscii, CaseInsensitiveWholeString) {
  EXPECT_TRUE(iequals_ascii("MP3", "mp3"));
  EXPECT_TRUE(iequals_ascii("Mp3", "mP3"));
  EXPECT_TRUE(iequals_ascii("", ""));
  EXPECT_FALSE(iequals_ascii("mp3x", "mp3"));
  EXPECT_FALSE(iequals_ascii("mp", "mp3"));
  EXPECT_FALSE(iequals_ascii("mp4", "mp3"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));  // only ASCII folds
}

}  // namespace
}  // namespace tavren
