#include "models/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

namespace tavren::json {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

enum class Utf8 { Ok, Truncated, Invalid };

// Checks the multi-byte sequence that starts at text[i] (a byte >= 0x80)
// and gives its length in `len`. Overlong forms, encoded surrogates and
// code points above U+10FFFF are invalid; a sequence the end cuts short is
// truncated.
Utf8 check_utf8(std::string_view text, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(text[i]);
  // The allowed range of the second byte narrows for E0, ED, F0 and F4.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return Utf8::Invalid;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= text.size()) return Utf8::Truncated;
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return Utf8::Invalid;
  }
  return Utf8::Ok;
}

}  // namespace

std::size_t invalid_utf8_at(std::string_view text) {
  for (std::size_t i = 0, len = 1; i < text.size(); i += len) {
    len = 1;
    if (static_cast<unsigned char>(text[i]) >= 0x80 && check_utf8(text, i, len) != Utf8::Ok)
      return i;
  }
  return std::string_view::npos;
}

namespace {

// The character at text[i] as message text: itself when it is valid UTF-8,
// else U+FFFD.
std::string character_at(std::string_view text, std::size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) return std::string(1, text[i]);
  std::size_t len = 0;
  if (check_utf8(text, i, len) == Utf8::Ok) return std::string(text.substr(i, len));
  return "\xEF\xBF\xBD";
}

std::string at_byte(const char* what, std::size_t pos) {
  return std::string(what) + " at byte " + std::to_string(pos);
}

// Converts scanned number text (sign, digits, fraction, exponent, all
// checked) to a double. std::from_chars reports a magnitude outside the
// double range without a value, so the direction is worked out from the
// decimal exponent: overflow gives infinity, underflow zero.
std::expected<double, std::string> convert_number(std::string_view scanned, std::string_view text) {
  double value = 0.0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return value;
  if (ec != std::errc::result_out_of_range || end != last)
    return std::unexpected("could not parse number '" + std::string(scanned) + "'");
  const bool negative = !text.empty() && text[0] == '-';
  // The value lies in [10^(m-1), 10^m) with m = (digits before the point,
  // leading zeros dropped, or minus the zeros that open the fraction) plus
  // the exponent (saturated): m > 0 means it overflowed.
  std::size_t i = negative ? 1 : 0;
  bool point = false, nonzero = false;
  long long int_digits = 0, fraction_zeros = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    const char c = text[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (c != '0') nonzero = true;
    if (!nonzero) {
      if (point) ++fraction_zeros;
    } else if (!point) {
      ++int_digits;
    }
  }
  long long exponent = 0;
  if (i < text.size()) {
    ++i;
    bool exp_negative = false;
    if (text[i] == '+' || text[i] == '-') exp_negative = text[i++] == '-';
    for (; i < text.size(); ++i)
      exponent = std::min<long long>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  const long long magnitude = (int_digits > 0 ? int_digits : -fraction_zeros) + exponent;
  const double result = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  std::expected<Value, std::string> run() {
    if (text_.starts_with(kByteOrderMark)) pos_ = kByteOrderMark.size();
    Value root;
    if (!value(root, 0)) return std::unexpected(std::move(error_));
    skip_whitespace();
    if (pos_ < text_.size())
      return std::unexpected(at_byte("trailing characters after JSON value", pos_));
    return root;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string error_;

  bool failed(std::string message) {
    error_ = std::move(message);
    return false;
  }

  void skip_whitespace() {
    while (pos_ < text_.size() && is_whitespace(text_[pos_])) ++pos_;
  }

  // One value at pos_ (after whitespace). `depth`: containers around it.
  bool value(Value& out, std::size_t depth) {
    skip_whitespace();
    if (pos_ >= text_.size()) return failed("unexpected end of input");
    const char c = text_[pos_];
    switch (c) {
      case 'n':
        return literal("null", out, Value{nullptr});
      case 't':
        return literal("true", out, Value{true});
      case 'f':
        return literal("false", out, Value{false});
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out.data = std::move(s);
        return true;
      }
      case '[':
        return array(out, depth + 1);
      case '{':
        return object(out, depth + 1);
      default:
        break;
    }
    if (c == '-' || is_digit(c)) return number(out);
    return failed("unexpected character '" + character_at(text_, pos_) + "' at byte " +
                  std::to_string(pos_));
  }

  bool literal(std::string_view word, Value& out, Value v) {
    if (text_.substr(pos_, word.size()) != word) return failed(at_byte("invalid literal", pos_));
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool number(Value& out) {
    const std::size_t start = pos_;
    std::string clean;  // the text without an ignored trailing '.'
    if (text_[pos_] == '-') ++pos_;
    const std::size_t int_start = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    if (pos_ == int_start) return failed(at_byte("malformed number", start));
    clean.assign(text_.substr(start, pos_ - start));
    if (pos_ < text_.size() && text_[pos_] == '.') {
      const std::size_t frac_start = ++pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ > frac_start) clean.append(text_.substr(frac_start - 1, pos_ - frac_start + 1));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      const std::size_t exp_start = pos_++;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      const std::size_t digits_start = pos_;
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
      if (pos_ == digits_start) return failed(at_byte("malformed number exponent", start));
      clean.append(text_.substr(exp_start, pos_ - exp_start));
    }
    auto v = convert_number(text_.substr(start, pos_ - start), clean);
    if (!v) return failed(std::move(v.error()));
    out.data = *v;
    return true;
  }

  // A string at pos_ (its opening quote); pos_ ends after the closing quote.
  bool string(std::string& out) {
    ++pos_;
    while (true) {
      if (pos_ >= text_.size()) return failed("unterminated string");
      const char c = text_[pos_];
      const auto b = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (b < 0x20) return failed(at_byte("control character in string", pos_));
      if (b < 0x80) {
        out += c;
        ++pos_;
        continue;
      }
      std::size_t len = 0;
      switch (check_utf8(text_, pos_, len)) {
        case Utf8::Ok:
          break;
        case Utf8::Truncated:
          return failed("truncated UTF-8 in string");
        case Utf8::Invalid:
          return failed("invalid UTF-8 in string");
      }
      out.append(text_.substr(pos_, len));
      pos_ += len;
    }
  }

  // An escape at pos_ (its backslash).
  bool escape(std::string& out) {
    const std::size_t backslash = pos_++;
    if (pos_ >= text_.size()) return failed(at_byte("invalid escape", backslash));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return failed(at_byte("invalid escape", backslash));
    }
    if (text_.size() - pos_ < 4) return failed("truncated \\u escape");
    std::uint32_t unit = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int d = hex_value(text_[pos_ + k]);
      if (d < 0) return failed(at_byte("invalid hex digit in \\u escape", pos_ + k));
      unit = unit * 16 + static_cast<std::uint32_t>(d);
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) return failed(at_byte("invalid \\u escape", backslash));
    pos_ += 4;
    append_utf8(out, unit);
    return true;
  }

  bool open_container(std::size_t depth) {
    if (depth > kMaxDepth) return failed(at_byte("nesting too deep", pos_));
    ++pos_;
    skip_whitespace();
    return true;
  }

  bool array(Value& out, std::size_t depth) {
    if (!open_container(depth)) return false;
    Value::Array items;
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      out.data = std::move(items);
      return true;
    }
    while (true) {
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        out.data = std::move(items);
        return true;
      }
      return failed(at_byte("expected ',' or ']' in array", pos_));
    }
  }

  bool object(Value& out, std::size_t depth) {
    if (!open_container(depth)) return false;
    Value::Object members;
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      out.data = std::move(members);
      return true;
    }
    while (true) {
      skip_whitespace();
      if (pos_ >= text_.size() || text_[pos_] != '"')
        return failed(at_byte("expected object key string", pos_));
      Member& m = members.emplace_back();
      if (!string(m.key)) return false;
      skip_whitespace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return failed(at_byte("expected ':'", pos_));
      ++pos_;
      if (!value(m.value, depth)) return false;
      skip_whitespace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < text_.size() && text_[pos_] == '}') {
        ++pos_;
        out.data = std::move(members);
        return true;
      }
      return failed(at_byte("expected ',' or '}' in object", pos_));
    }
  }
};

}  // namespace

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  for (const Member& m : object())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::expected<Value, std::string> parse(std::string_view text) { return Parser(text).run(); }

}  // namespace tavren::json
