/*
 * Turns JSON text into a JsonValue tree, copies such trees into C++ variables, and writes flat
 * objects back out as text. A reader runs over the text with one shared position and keeps open
 * containers on a heap stack, so nesting does not use the call stack. Typed reading works on the
 * finished tree: a type failure starts as a message with a marker in it, gains path segments on
 * its way out, and gets its final wording at the end. Reading, key matching and quoting share one
 * strict UTF-8 decoder, so they agree on which bytes are invalid.
 */
#include "net/json.h"

#include <charconv>
#include <limits>

namespace tfplugin::net {
namespace {

// Checked against the open containers before another is pushed: the 10000th nested container is
// accepted, the 10001st refused.
constexpr int kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";

// One code point decoded from UTF-8 the strict way: overlong forms, surrogates and values above
// U+10FFFF are invalid. An invalid or incomplete sequence yields size 1 and valid == false.
struct Rune {
  char32_t value;
  // Bytes to step over. It is at least 1 even on failure, which is what keeps the loops that add
  // it to their index moving.
  std::size_t size;
  bool valid;
};

// The caller must ensure i < s.size(), since the first byte is read unchecked. The lead byte gives
// the length and top bits, then each further byte adds six bits: E2 82 AC starts as 0x02, becomes
// 0x82, then 0x20AC.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // C0 and C1 are left out because they could only encode values below 0x80, which fit in one
  // byte.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    value = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    value = c0 & 0x0F;
    // The second byte's range is narrowed here: E0 A0 80 is 0x800, the first value that needs
    // three bytes, so anything lower is overlong.
    if (c0 == 0xE0) lo = 0xA0;
    // ED A0 would begin the surrogates at 0xD800.
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    value = c0 & 0x07;
    // F0 90 80 80 is 0x10000, the first value that needs four bytes.
    if (c0 == 0xF0) lo = 0x90;
    // F4 8F BF BF is 0x10FFFF, the last code point.
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Only the lead byte is given up, so the bytes after it are decoded afresh: a text ending in
    // E2 82 gives two invalid results, not one.
    if (i + k >= s.size()) return {0xFFFD, 1, false};
    const unsigned char ck = b(k);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (ck < l || ck > h) return {0xFFFD, 1, false};
    value = (value << 6) | (ck & 0x3F);
  }
  return {value, need + 1, true};
}

// Does not check for surrogates or values above 0x10FFFF; ReadString replaces lone surrogates
// before calling. Example: 0xE9 gives 0xC0 | 3 and 0x80 | 0x29, the bytes C3 A9.
void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Works on one byte, not one character, so the first byte of a multi-byte character shows as hex.
// A newline is described as '\x0a'.
std::string DescribeChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string s = "'\\x";
  s += kHex[c >> 4];
  s += kHex[c & 0xF];
  s += "'";
  return s;
}

Error SyntaxError(std::string message) { return Error(ErrorKind::kJSON, std::move(message)); }

// Good for one Run: pos_ is not rewound. The Read functions expect pos_ to be on an existing byte
// and leave it just past what they consumed.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // Alternates between reading a value and attaching a finished one. For {"a":[1]}: push an object
  // frame with key a, push an array frame, read 1; the ']' turns that frame into `value`, the next
  // turn attaches it under a and '}' closes the object; with the stack empty, the value is
  // returned.
  Result<JsonValue> Run() {
    struct Frame {
      bool object;
      std::vector<JsonValue> items;
      std::vector<JsonValue::Member> members;
      // Name already read and waiting for its value; used by object frames only.
      std::string key;
    };
    std::vector<Frame> stack;
    JsonValue done;
    // True when a value must start at pos_; false when a complete one sits in `value`, waiting to
    // be attached.
    bool need_value = true;
    JsonValue value;

    while (true) {
      if (need_value) {
        SkipSpace();
        if (AtEnd()) return Eof();
        const char c = s_[pos_];
        if (c == '{' || c == '[') {
          if (static_cast<int>(stack.size()) >= kMaxDepth) {
            return SyntaxError("exceeded max depth");
          }
          ++pos_;
          stack.push_back(Frame{c == '{', {}, {}, {}});
          SkipSpace();
          if (AtEnd()) return Eof();
          // An empty array must be caught here, because after '[' a value is required and
          // ReadScalar refuses ']'. That same refusal makes [1,] an error.
          if (c == '[' && s_[pos_] == ']') {
            ++pos_;
            stack.pop_back();
            value = JsonValue::Array({});
            need_value = false;
            continue;
          }
          if (c == '{') {
            // Likewise for {}: a '}' after a comma goes to ReadKey, which refuses it, so {"a":1,}
            // fails.
            if (s_[pos_] == '}') {
              ++pos_;
              stack.pop_back();
              value = JsonValue::Object({});
              need_value = false;
              continue;
            }
            auto key = ReadKey();
            if (!key.ok()) return key.error();
            stack.back().key = std::move(*key);
          }
          // need_value is still true, so the next turn reads the nested value without recursion.
          continue;  // the first element or member value
        }
        auto scalar = ReadScalar();
        if (!scalar.ok()) return scalar.error();
        value = std::move(*scalar);
        need_value = false;
      }

      // A complete value is in `value`: attach it to its container or finish.
      if (stack.empty()) {
        SkipSpace();
        if (!AtEnd()) {
          return SyntaxError("invalid character " + DescribeChar(s_[pos_]) +
                             " after top-level value");
        }
        return value;
      }
      Frame& top = stack.back();
      SkipSpace();
      if (AtEnd()) return Eof();
      // The separator is consumed before it is judged, so the errors below must describe c and not
      // s_[pos_].
      const char c = s_[pos_++];
      if (top.object) {
        // Leaves top.key moved-from; the comma branch fills it again before another value is read.
        // Repeated names are all kept.
        top.members.emplace_back(std::move(top.key), std::move(value));
        if (c == ',') {
          SkipSpace();
          if (AtEnd()) return Eof();
          auto key = ReadKey();
          if (!key.ok()) return key.error();
          top.key = std::move(*key);
          need_value = true;
        } else if (c == '}') {
          // The members must be moved out before pop_back destroys the frame `top` refers to.
          // need_value stays false, so the next turn attaches this object to its parent or returns
          // it.
          value = JsonValue::Object(std::move(top.members));
          stack.pop_back();
        } else {
          return SyntaxError("invalid character " + DescribeChar(c) +
                             " after object key:value pair");
        }
      } else {
        top.items.push_back(std::move(value));
        if (c == ',') {
          need_value = true;
        } else if (c == ']') {
          value = JsonValue::Array(std::move(top.items));
          stack.pop_back();
        } else {
          return SyntaxError("invalid character " + DescribeChar(c) + " after array element");
        }
      }
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  static Error Eof() { return SyntaxError("unexpected end of JSON input"); }

  // Just the four JSON whitespace bytes; a form feed or a non-breaking space is reported as an
  // invalid character.
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // A member name followed by ':' (whitespace allowed around it).
  Result<std::string> ReadKey() {
    if (s_[pos_] != '"') {
      return SyntaxError("invalid character " + DescribeChar(s_[pos_]) +
                         " looking for beginning of object key string");
    }
    auto key = ReadString();
    if (!key.ok()) return key;
    SkipSpace();
    if (AtEnd()) return Eof();
    if (s_[pos_] != ':') {
      return SyntaxError("invalid character " + DescribeChar(s_[pos_]) + " after object key");
    }
    ++pos_;
    return key;
  }

  Result<JsonValue> ReadScalar() {
    const char c = s_[pos_];
    if (c == '"') {
      auto s = ReadString();
      if (!s.ok()) return s.error();
      return JsonValue::String(std::move(*s));
    }
    if (c == 't') return ReadLiteral("true", JsonValue::Bool(true));
    if (c == 'f') return ReadLiteral("false", JsonValue::Bool(false));
    if (c == 'n') return ReadLiteral("null", JsonValue());
    if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
    return SyntaxError("invalid character " + DescribeChar(c) + " looking for beginning of value");
  }

  // Does not look past the word: for truex it returns true, and Run then refuses the x as a wrong
  // byte after a value.
  Result<JsonValue> ReadLiteral(std::string_view word, JsonValue v) {
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (AtEnd()) return Eof();
      if (s_[pos_] != word[k]) {
        return SyntaxError("invalid character " + DescribeChar(s_[pos_]) + " in literal " +
                           std::string(word) + " (expecting " + DescribeChar(word[k]) + ")");
      }
      ++pos_;
    }
    return v;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Checks the grammar and keeps the text without converting, so no precision or range is lost
  // here: 1e400 is accepted as a number and fails only when read as an integer.
  Result<JsonValue> ReadNumber() {
    const std::size_t start = pos_;
    auto bad = [&]() -> Result<JsonValue> {
      if (AtEnd()) return Eof();
      return SyntaxError("invalid character " + DescribeChar(s_[pos_]) + " in numeric literal");
    };
    if (s_[pos_] == '-') ++pos_;
    if (AtEnd() || !IsDigit(s_[pos_])) return bad();
    // A leading zero ends the integer part: in 01 the number is 0, and Run refuses the 1 that
    // follows.
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      // At least one digit must follow the point, and likewise the exponent mark below, so 1. and
      // 1e+ are refused.
      if (AtEnd() || !IsDigit(s_[pos_])) return bad();
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (AtEnd() || !IsDigit(s_[pos_])) return bad();
      while (!AtEnd() && IsDigit(s_[pos_])) ++pos_;
    }
    return JsonValue::Number(std::string(s_.substr(start, pos_ - start)));
  }

  // Takes a position instead of using pos_, so ReadString can look at a second escape without
  // consuming it. Returns -1 for a bad digit or too few bytes; 00e9 gives 14 * 16 + 9 = 233.
  int Hex4(std::size_t at) const {
    if (at + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = s_[at + k];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A string literal starting at the opening quote. Invalid UTF-8 bytes and unpaired surrogate
  // escapes become U+FFFD, one per byte or escape.
  Result<std::string> ReadString() {
    ++pos_;  // opening quote
    std::string out;
    while (true) {
      if (AtEnd()) return Eof();
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return out;
      }
      // Control characters must be written as escapes; 0x7F is not among them and passes.
      if (c < 0x20) {
        return SyntaxError("invalid character " + DescribeChar(c) + " in string literal");
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return Eof();
        const char e = s_[pos_ + 1];
        // From here pos_ is on the first byte after the escape letter, where Hex4 and
        // BadUnicodeEscape expect the digits.
        pos_ += 2;
        switch (e) {
          case '"':
            out += '"';
            break;
          case '\\':
            out += '\\';
            break;
          case '/':
            out += '/';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'n':
            out += '\n';
            break;
          case 'r':
            out += '\r';
            break;
          case 't':
            out += '\t';
            break;
          case 'u': {
            int r = Hex4(pos_);
            if (r < 0) return BadUnicodeEscape();
            pos_ += 4;
            char32_t rune = static_cast<char32_t>(r);
            if (r >= 0xD800 && r < 0xE000) {
              rune = 0xFFFD;
              if (r < 0xDC00 && pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                const int r2 = Hex4(pos_ + 2);
                if (r2 >= 0xDC00 && r2 < 0xE000) {
                  rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                         (static_cast<char32_t>(r2) - 0xDC00);
                  pos_ += 6;
                }
              }
            }
            AppendUTF8(out, rune);
            break;
          }
          default:
            return SyntaxError("invalid character " + DescribeChar(e) + " in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      const Rune r = DecodeRune(s_, pos_);
      if (r.valid) {
        out.append(s_.substr(pos_, r.size));
      } else {
        AppendUTF8(out, 0xFFFD);
      }
      pos_ += r.size;
    }
  }

  // Rescans the digits Hex4 refused to find the reason: a non-hex byte is named, while running out
  // of text gives the end-of-input error. Relies on pos_ still being on the first digit.
  Error BadUnicodeEscape() const {
    for (std::size_t k = 0; k < 4; ++k) {
      if (pos_ + k >= s_.size()) return Eof();
      const char c = s_[pos_ + k];
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) {
        return SyntaxError("invalid character " + DescribeChar(c) +
                           " in \\u hexadecimal character escape");
      }
    }
    return Eof();
  }

  // Not owned: the text must outlive the parser. Results hold their own copies.
  std::string_view s_;
  std::size_t pos_ = 0;
};

// The upper-case ASCII letter a member-name character folds to, consuming it; 0 if it folds to
// nothing ASCII.
char FoldNext(std::string_view s, std::size_t& i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    // Digits and punctuation come back unchanged. A NUL byte comes back as 0, the same as no
    // match.
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
  }
  const Rune r = DecodeRune(s, i);
  i += r.size;
  switch (r.value) {
    case 0x212A:
      return 'K';  // Kelvin sign
    case 0x017F:
      return 'S';  // long s
    case 0x0130:
      return 'I';  // capital I with dot above
    case 0x0131:
      return 'I';  // dotless i
    default:
      return 0;
  }
}

}  // namespace

// Each factory starts from a null value and sets the type together with the one field that type
// uses, leaving the others empty.
JsonValue JsonValue::Bool(bool b) {
  JsonValue v;
  v.type_ = Type::kBool;
  v.bool_ = b;
  return v;
}
// The literal is not checked here; ReadNumber passes text that already follows the number grammar.
JsonValue JsonValue::Number(std::string literal) {
  JsonValue v;
  v.type_ = Type::kNumber;
  v.text_ = std::move(literal);
  return v;
}
JsonValue JsonValue::String(std::string s) {
  JsonValue v;
  v.type_ = Type::kString;
  v.text_ = std::move(s);
  return v;
}
JsonValue JsonValue::Array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}
JsonValue JsonValue::Object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

JsonValue::~JsonValue() {
  // Ends the recursion: values drained by the loop below have no children left when they die, so
  // their own destructors return here.
  if (items_.empty() && members_.empty()) return;
  // Tear down nested containers without recursion: a hostile document may nest 10000 levels.
  std::vector<JsonValue> pending;
  auto adopt = [&pending](JsonValue& v) {
    for (auto& item : v.items_) pending.push_back(std::move(item));
    for (auto& member : v.members_) pending.push_back(std::move(member.second));
    v.items_.clear();
    v.members_.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    // Moved out before pop_back and held locally, because adopt may grow `pending` and move its
    // elements.
    JsonValue v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

std::string_view JsonValue::type_name() const {
  switch (type_) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

Result<JsonValue> ParseJson(std::string_view text) { return Parser(text).Run(); }

// Compares folded characters, not bytes, so lengths may differ: the three-byte Kelvin sign matches
// k. Other non-ASCII characters fold to 0 and fail even against themselves, so keys have to be
// ASCII.
bool KeysMatch(std::string_view member_name, std::string_view key) {
  std::size_t i = 0, j = 0;
  while (i < member_name.size() && j < key.size()) {
    const char a = FoldNext(member_name, i);
    const char b = FoldNext(key, j);
    if (a == 0 || a != b) return false;
  }
  // Both must be used up, or a name would match a key it merely begins with.
  return i == member_name.size() && j == key.size();
}

namespace json_internal {

// The bar after "into" marks where Finish inserts the path, unknown at this point. Reading 1.5 as
// an integer gives "cannot unmarshal number 1.5 into|of type int64".
Error TypeMismatch(const JsonValue& v, std::string_view target_type) {
  std::string what(v.type_name());
  if (v.type() == JsonValue::Type::kNumber) what += " " + v.text();
  return Error(ErrorKind::kJSON,
               "cannot unmarshal " + what + " into|of type " + std::string(target_type));
}

Error AtPath(std::string segment, Error inner) {
  return Error(ErrorKind::kJSON, std::move(segment), std::move(inner));
}

// Walks from the outermost segment to the innermost error, taking every message that has a cause
// as a path segment. Segments tokens, [0] and is_active become tokens[0].is_active.
Error Finish(const Error& e) {
  std::string path;
  const Error* leaf = &e;
  while (leaf->cause() != nullptr) {
    const std::string& seg = leaf->message();
    // A dot goes between names, but not before an index or at the start.
    if (!path.empty() && seg[0] != '[') path += '.';
    path += seg;
    leaf = leaf->cause();
  }
  std::string message = leaf->message();
  const std::size_t bar = message.find("into|");
  if (bar == std::string::npos) return Error(ErrorKind::kJSON, message);
  std::string head = message.substr(0, bar);
  // Skips the five characters of the marker "into|".
  std::string tail = message.substr(bar + 5);
  if (path.empty()) {
    return Error(ErrorKind::kJSON, "json: " + head + "into value " + tail);
  }
  return Error(ErrorKind::kJSON, "json: " + head + "into field " + path + " " + tail);
}

}  // namespace json_internal

// Null succeeds without touching `out`, and so does a mismatch fail: the target is assigned only
// after the type check. The overloads below follow the same rule.
Status ReadJson(const JsonValue& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (v.type() != JsonValue::Type::kString) return json_internal::TypeMismatch(v, "string");
  out = v.text();
  return Ok();
}

Status ReadJson(const JsonValue& v, bool& out) {
  if (v.is_null()) return Ok();
  if (v.type() != JsonValue::Type::kBool) return json_internal::TypeMismatch(v, "bool");
  out = v.boolean();
  return Ok();
}

Status ReadJson(const JsonValue& v, std::int64_t& out) {
  if (v.is_null()) return Ok();
  if (v.type() != JsonValue::Type::kNumber) return json_internal::TypeMismatch(v, "int64");
  const std::string& lit = v.text();
  // Refused by spelling, not by value: 1.0 and 1e3 fail although they are whole numbers.
  if (lit.find_first_of(".eE") != std::string::npos) {
    return json_internal::TypeMismatch(v, "int64");
  }
  std::int64_t n = 0;
  const auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), n);
  // from_chars reports overflow through ec, so 9223372036854775808, one past the maximum, fails;
  // the pointer check requires the whole literal to be used.
  if (ec != std::errc() || ptr != lit.data() + lit.size()) {
    return json_internal::TypeMismatch(v, "int64");
  }
  out = n;
  return Ok();
}

// ---- Writing.

JsonObject& JsonObject::Set(std::string name, JsonScalar value) {
  members_.insert_or_assign(std::move(name), std::move(value));
  return *this;
}

bool JsonObject::Has(std::string_view name) const { return members_.find(name) != members_.end(); }

// Points into the map: setting other names does not move it, and setting this name again changes
// the value it points to.
const JsonScalar* JsonObject::Get(std::string_view name) const {
  auto it = members_.find(name);
  return it == members_.end() ? nullptr : &it->second;
}

// The order comes from the map, so equal contents give identical text however they were set. No
// members gives {}.
std::string JsonObject::Write() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : members_) {
    if (!first) out += ',';
    first = false;
    out += QuoteJson(name);
    out += ':';
    AppendJson(out, value);
  }
  out += '}';
  return out;
}

std::string QuoteJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (!r.valid) {
      out += "\\ufffd";
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  out += '"';
  return out;
}

void AppendJson(std::string& out, const JsonScalar& v) {
  const auto& value = v.value();
  if (std::holds_alternative<std::nullptr_t>(value)) {
    out += "null";
  } else if (const bool* b = std::get_if<bool>(&value)) {
    out += *b ? "true" : "false";
  } else if (const std::int64_t* n = std::get_if<std::int64_t>(&value)) {
    out += std::to_string(*n);
  } else {
    // String is the only alternative left, so std::get cannot throw for a wrong type here.
    out += QuoteJson(std::get<std::string>(value));
  }
}

}  // namespace tfplugin::net
