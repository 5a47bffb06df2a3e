// The JSON reader of the model files: text in, a value tree or a message out.
//
// Grammar: RFC 8259 JSON with these particulars.
// - Whitespace is space, tab, line feed and carriage return. One UTF-8
//   byte-order mark at the very start of the text is skipped (editors on
//   some systems write one); byte offsets still count it.
// - Numbers: optional '-', digits (leading zeros accepted), optional '.'
//   with digits (a '.' followed by no digit is ignored: "1." reads as 1),
//   optional exponent with at least one digit. Read as 64-bit floats; a
//   magnitude beyond the double range reads as infinity, a tiny one as 0.
// - Strings: the escapes \" \\ \/ \b \f \n \r \t and \uXXXX (either case).
//   A \u code unit in D800-DFFF is refused: surrogate pairs are not
//   combined. Raw bytes below 0x20 are refused; multi-byte UTF-8 is
//   validated (no overlong forms, no surrogates, nothing above U+10FFFF).
// - Objects keep their members in text order; find() returns the first
//   member with a key, so a repeated key is ignored after its first
//   occurrence.
// - Arrays and objects nest at most kMaxDepth levels, so hostile input can
//   neither exhaust the stack nor build an unbounded recursion.
//
// Messages (byte offsets are 0-based positions in the whole text):
//   "unexpected end of input"                  a value is expected at the end
//   "unexpected character '{c}' at byte {n}"   a value cannot start with c
//   "invalid literal at byte {n}"              not null / true / false
//   "trailing characters after JSON value at byte {n}"
//   "malformed number at byte {n}"             no digits (n: the number's start)
//   "malformed number exponent at byte {n}"    exponent without digits (n: the
//                                              number's start)
//   "could not parse number '{text}'"          conversion failure
//   "expected ',' or ']' in array at byte {n}"
//   "expected object key string at byte {n}"
//   "expected ':' at byte {n}"
//   "expected ',' or '}' in object at byte {n}"
//   "nesting too deep at byte {n}"             n: the opening bracket past the limit
//   "truncated \u escape"                      fewer than 4 bytes after \u
//   "invalid hex digit in \u escape at byte {n}"   n: the bad digit
//   "invalid \u escape at byte {n}"            a surrogate code unit (n: the backslash)
//   "invalid escape at byte {n}"               n: the backslash
//   "control character in string at byte {n}"
//   "truncated UTF-8 in string", "invalid UTF-8 in string", "unterminated string"
// A character in a message is written as UTF-8; a byte that is not valid
// UTF-8 is written as U+FFFD, so every message is valid UTF-8.
//
// Thread-safety: pure functions; a parsed tree is an ordinary value.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavren::json {

inline constexpr std::size_t kMaxDepth = 256;

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;
  std::variant<std::nullptr_t, bool, double, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data); }
  bool is_number() const { return std::holds_alternative<double>(data); }
  bool is_string() const { return std::holds_alternative<std::string>(data); }
  bool is_array() const { return std::holds_alternative<Array>(data); }
  bool is_object() const { return std::holds_alternative<Object>(data); }

  // Typed access; call only after the matching is_*() check.
  double number() const { return std::get<double>(data); }
  const std::string& string() const { return std::get<std::string>(data); }
  const Array& array() const { return std::get<Array>(data); }
  const Object& object() const { return std::get<Object>(data); }

  // The value of the first member named `key`, or nullptr (also when this
  // is not an object).
  const Value* find(std::string_view key) const;
};

struct Member {
  std::string key;
  Value value;
};

// Parses the whole text as one JSON value; the error is one of the messages
// above, without any prefix.
std::expected<Value, std::string> parse(std::string_view text);

// Offset of the first byte of `text` that does not belong to valid UTF-8
// (by the parser's rules: no overlong forms, surrogates or code points above
// U+10FFFF), or std::string_view::npos.
std::size_t invalid_utf8_at(std::string_view text);

}  // namespace tavren::json
