/*
 * Converts framework values to and from msgpack, guided by the schema type, since the bytes alone
 * do not say which attributes an object must have. Decoding runs a Decoder over a Reader: each
 * value starts with a tag byte that picks its form, and lists and objects recurse. The first
 * failure is kept with its path and becomes one diagnostic. Encoding checks the whole value
 * against the type first, then appends the shortest form for each integer, string and header. Null
 * and unknown are handled before the type in both directions, so either can stand anywhere.
 */
#include "framework/internal/msgpack.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <set>

#include "framework/internal/decode_failure.h"
#include "framework/internal/number.h"

namespace tfplugin::framework {

namespace {

std::string Hex(uint8_t b) {
  static const char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[b >> 4] + kHex[b & 0xF];
}

// A cursor over borrowed bytes, which must outlive it and the views it hands out. Each read checks
// the length first and leaves the position alone when it returns false.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : b_(bytes) {}

  bool Done() const { return pos_ == b_.size(); }
  size_t Remaining() const { return b_.size() - pos_; }

  bool Byte(uint8_t& out) {
    if (pos_ >= b_.size()) return false;
    out = static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool Peek(uint8_t& out) const {
    if (pos_ >= b_.size()) return false;
    out = static_cast<uint8_t>(b_[pos_]);
    return true;
  }
  bool BigEndian(int n, uint64_t& out) {
    if (Remaining() < static_cast<size_t>(n)) return false;
    out = 0;
    // The cast keeps a byte such as 0x80 from being sign-extended where char is signed, which
    // would set all the higher bits. Bytes 01 02 give 258.
    for (int i = 0; i < n; ++i) out = (out << 8) | static_cast<uint8_t>(b_[pos_++]);
    return true;
  }
  bool Bytes(uint64_t n, std::string_view& out) {
    // Compares with what is left instead of adding n to the position, so a huge n cannot wrap
    // around.
    if (Remaining() < n) return false;
    out = b_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Decodes one value from one buffer. Its methods share the read position and the first failure, so
// an instance serves a single Run.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : r_(bytes) {}

  std::optional<Value> Run(const Type& type, std::optional<DecodeFailure>& failure) {
    Path root;
    std::optional<Value> v = Read(type, root);
    // The value must use up the input; bytes left over mean the sender and the schema disagree,
    // even if the value itself read well.
    if (v && !r_.Done()) {
      Fail(root, std::to_string(r_.Remaining()) + " unexpected bytes after the value");
      v.reset();
    }
    failure = std::move(failure_);
    return v;
  }

 private:
  std::nullopt_t Fail(const Path& path, std::string reason, bool number = false) {
    // Keeps only the first failure, the one nearest the cause. Returning nullopt_t lets callers of
    // differing optional types return the call directly.
    if (!failure_) failure_ = DecodeFailure{path, std::move(reason), number};
    return std::nullopt;
  }
  std::nullopt_t Truncated(const Path& path) { return Fail(path, "the data ends too early"); }

  // Skips the extension payload that follows `tag`; every extension type means unknown.
  bool SkipExtension(uint8_t tag) {
    // The tags 0xd4 to 0xd8 fix the payload length themselves; 0xc7 to 0xc9 are followed by a
    // length of 1, 2 or 4 bytes.
    uint64_t len = 0;
    switch (tag) {
      case 0xd4:
        len = 1;
        break;
      case 0xd5:
        len = 2;
        break;
      case 0xd6:
        len = 4;
        break;
      case 0xd7:
        len = 8;
        break;
      case 0xd8:
        len = 16;
        break;
      case 0xc7:
        if (!r_.BigEndian(1, len)) return false;
        break;
      case 0xc8:
        if (!r_.BigEndian(2, len)) return false;
        break;
      case 0xc9:
        if (!r_.BigEndian(4, len)) return false;
        break;
      default:
        return false;
    }
    uint64_t ext_type;
    std::string_view ignored;
    // The length does not count the type byte before the payload: after c7 05, six more bytes are
    // consumed.
    return r_.BigEndian(1, ext_type) && r_.Bytes(len, ignored);
  }

  static bool IsExtension(uint8_t tag) {
    return (tag >= 0xd4 && tag <= 0xd8) || (tag >= 0xc7 && tag <= 0xc9);
  }

  // Reads a str (or bin) header and payload.
  bool ReadStringBody(uint8_t tag, std::string_view& out, bool& is_string) {
    // Two results are reported apart: false means the input ended too early, while true with
    // `is_string` false means the tag is of another kind. In the latter case nothing is consumed
    // and `out` is not set, so the caller can name the tag in its error.
    uint64_t len = 0;
    is_string = true;
    if (tag >= 0xa0 && tag <= 0xbf) {
      // The low five bits hold the length: 0xa3 announces 3 bytes.
      len = tag & 0x1f;
    } else if (tag == 0xd9 || tag == 0xc4) {
      if (!r_.BigEndian(1, len)) return false;
    } else if (tag == 0xda || tag == 0xc5) {
      if (!r_.BigEndian(2, len)) return false;
    } else if (tag == 0xdb || tag == 0xc6) {
      if (!r_.BigEndian(4, len)) return false;
    } else {
      is_string = false;
      return true;
    }
    return r_.Bytes(len, out);
  }

  // Reads an array or map header; `count` bounded by the bytes left (each item takes one byte
  // at least), so a lying header cannot make us reserve memory.
  bool ReadCount(uint8_t tag, bool map, uint64_t& count, bool& matched) {
    // Reports as ReadStringBody does: false for input too short, `matched` false for a tag of
    // another kind.
    matched = true;
    uint8_t fix_base = map ? 0x80 : 0x90;
    uint8_t tag16 = map ? 0xde : 0xdc;
    uint8_t tag32 = map ? 0xdf : 0xdd;
    if (tag >= fix_base && tag <= fix_base + 0x0f) {
      // The low four bits hold the count: 0x93 is a list of 3, 0x82 a map of 2 pairs.
      count = tag & 0x0f;
    } else if (tag == tag16) {
      if (!r_.BigEndian(2, count)) return false;
    } else if (tag == tag32) {
      if (!r_.BigEndian(4, count)) return false;
    } else {
      matched = false;
      return true;
    }
    // A map entry needs two bytes at least, one for the key and one for the value. A list header
    // claiming 4294967295 items with 10 bytes left fails here. The count comes from at most 32
    // bits, so doubling it cannot overflow.
    return count * (map ? 2 : 1) <= r_.Remaining();
  }

  std::optional<Value> Read(const Type& type, const Path& path) {
    // Reads the value at the cursor, taking its tag first. Each nested call goes one level down
    // the type, so the schema, not the input, sets how deep the recursion goes.
    uint8_t tag;
    if (!r_.Byte(tag)) return Truncated(path);
    if (tag == 0xc0) return Value::Null();
    if (IsExtension(tag)) {
      if (!SkipExtension(tag)) return Truncated(path);
      return Value::Unknown();
    }
    switch (type.kind()) {
      case Type::Kind::kString: {
        std::string_view s;
        bool is_string;
        if (!ReadStringBody(tag, s, is_string)) return Truncated(path);
        if (!is_string) return Fail(path, "a string is required, found msgpack type " + Hex(tag));
        // Copies the text, because `s` only points into the input buffer.
        return Value::String(std::string(s));
      }
      case Type::Kind::kBool:
        if (tag == 0xc2) return Value::Bool(false);
        if (tag == 0xc3) return Value::Bool(true);
        return Fail(path, "a bool is required, found msgpack type " + Hex(tag));
      case Type::Kind::kNumber:
        return ReadNumber(tag, path);
      case Type::Kind::kList: {
        uint64_t count;
        bool matched;
        if (!ReadCount(tag, false, count, matched)) return Truncated(path);
        if (!matched) return Fail(path, "a list is required, found msgpack type " + Hex(tag));
        Value::List list;
        // Reserving is fine here because ReadCount has already held the count to the bytes left.
        list.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          auto e = Read(type.element(), path.AtListIndex(static_cast<int64_t>(i)));
          if (!e) return std::nullopt;
          list.push_back(std::move(*e));
        }
        return Value::MakeList(std::move(list));
      }
      case Type::Kind::kObject: {
        uint64_t count;
        bool matched;
        if (!ReadCount(tag, true, count, matched)) return Truncated(path);
        if (!matched) return Fail(path, "an object is required, found msgpack type " + Hex(tag));
        const auto& attrs = type.attributes();
        Value::Object obj;
        for (uint64_t i = 0; i < count; ++i) {
          uint8_t key_tag;
          if (!r_.Byte(key_tag)) return Truncated(path);
          std::string_view key;
          bool is_string;
          if (!ReadStringBody(key_tag, key, is_string)) return Truncated(path);
          if (!is_string) return Fail(path, "an object key must be a string");
          std::string name(key);
          auto it = attrs.find(name);
          // Stricter than the JSON decoder, which ignores attributes the type does not know.
          if (it == attrs.end()) return Fail(path, "unsupported attribute \"" + name + "\"");
          if (obj.count(name)) return Fail(path, "attribute \"" + name + "\" appears twice");
          // A top-level attribute starts the path; deeper ones extend it, so an error names the
          // full way down.
          auto v = Read(it->second, path.empty() ? Path::Root(name) : path.AtName(name));
          if (!v) return std::nullopt;
          obj.emplace(std::move(name), std::move(*v));
        }
        // Every key read was known and distinct, so equal sizes prove that no attribute is
        // missing. With id, name and size declared and only id and size sent, 2 differs from 3 and
        // the loop finds name.
        if (obj.size() != attrs.size()) {
          for (const auto& [name, t] : attrs) {
            if (!obj.count(name)) {
              return Fail(path, "an object with " + std::to_string(attrs.size()) +
                                    " attributes is required (" + std::to_string(obj.size()) +
                                    " given): \"" + name + "\" is missing");
            }
          }
        }
        return Value::MakeObject(std::move(obj));
      }
    }
    return Fail(path, "unsupported type");
  }

  std::optional<Value> ReadNumber(uint8_t tag, const Path& path) {
    // Accepts any integer width, floats and decimal strings, as long as the result fits an int64.
    // Where the number itself is the trouble, the failure carries its text and the number flag.
    uint64_t u;
    auto too_big = [&](const std::string& shown) { return Fail(path, shown, true); };
    if (tag <= 0x7f) return Value::Number(tag);
    // These tags are the number in two's complement: 0xff is -1 and 0xe0 is -32.
    if (tag >= 0xe0) return Value::Number(static_cast<int8_t>(tag));
    switch (tag) {
      case 0xcc:
      case 0xcd:
      case 0xce:
      case 0xcf: {
        // The four tags stand for widths 1, 2, 4 and 8: 0xce gives 1 << 2 = 4 bytes.
        int n = 1 << (tag - 0xcc);
        if (!r_.BigEndian(n, u)) return Truncated(path);
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          return too_big(std::to_string(u));
        }
        return Value::Number(static_cast<int64_t>(u));
      }
      case 0xd0:
      case 0xd1:
      case 0xd2:
      case 0xd3: {
        int n = 1 << (tag - 0xd0);
        if (!r_.BigEndian(n, u)) return Truncated(path);
        int64_t v;
        // BigEndian fills the upper bits with zeros, so the sign has to be restored at the width
        // that was sent. For d0 ff, `u` is 255 and the int8_t cast makes it -1.
        switch (n) {
          case 1:
            v = static_cast<int8_t>(u);
            break;
          case 2:
            v = static_cast<int16_t>(u);
            break;
          case 4:
            v = static_cast<int32_t>(u);
            break;
          default:
            v = static_cast<int64_t>(u);
            break;
        }
        return Value::Number(v);
      }
      case 0xca: {
        if (!r_.BigEndian(4, u)) return Truncated(path);
        uint32_t bits = static_cast<uint32_t>(u);
        float f;
        // Copies the bit pattern; a cast would convert the integer's value instead. Widening the
        // float to double afterwards loses nothing.
        std::memcpy(&f, &bits, sizeof f);
        return FromDouble(static_cast<double>(f), path);
      }
      case 0xcb: {
        if (!r_.BigEndian(8, u)) return Truncated(path);
        double d;
        std::memcpy(&d, &u, sizeof d);
        return FromDouble(d, path);
      }
      default:
        break;
    }
    // Not a numeric tag, so it may be a number sent as text: a2 34 32 is the string 42.
    std::string_view s;
    bool is_string;
    if (!ReadStringBody(tag, s, is_string)) return Truncated(path);
    if (!is_string) return Fail(path, "a number is required, found msgpack type " + Hex(tag));
    int64_t v;
    switch (ParseDecimalInt64(s, v)) {
      case DecimalParse::kOk:
        return Value::Number(v);
      case DecimalParse::kNotWhole:
      case DecimalParse::kOutOfRange:
        return too_big(std::string(s));
      case DecimalParse::kMalformed:
        break;
    }
    // Malformed text is not a number at all, so it gets a sentence as its reason and no number
    // flag.
    std::string why(1, '"');
    why.append(s).append("\" is not a number");
    return Fail(path, std::move(why));
  }

  std::optional<Value> FromDouble(double d, const Path& path) {
    int64_t v;
    // A double that has no int64 equivalent is refused rather than rounded.
    if (!DoubleToInt64(d, v)) return Fail(path, FormatDouble(d), true);
    return Value::Number(v);
  }

  Reader r_;
  std::optional<DecodeFailure> failure_;
};

// Writes the low `n` bytes of `v`, highest first, and drops the rest: 258 in two bytes is 01 02.
// EncodeInt relies on the dropping for negative numbers.
void AppendBigEndian(std::string& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void EncodeInt(std::string& out, int64_t n) {
  // Picks the smallest form that holds the number: 100 is the single byte 64, 200 becomes cc c8
  // and 300 becomes cd 01 2c.
  if (n >= 0) {
    uint64_t u = static_cast<uint64_t>(n);
    if (u <= 0x7f) {
      out += static_cast<char>(u);
    } else if (u <= 0xff) {
      out += '\xcc';
      AppendBigEndian(out, u, 1);
    } else if (u <= 0xffff) {
      out += '\xcd';
      AppendBigEndian(out, u, 2);
    } else if (u <= 0xffffffffu) {
      out += '\xce';
      AppendBigEndian(out, u, 4);
    } else {
      out += '\xcf';
      AppendBigEndian(out, u, 8);
    }
    return;
  }
  // In two's complement the low bytes of a small negative number are already its narrower form:
  // -100 ends in 9c and is sent as d0 9c.
  uint64_t bits = static_cast<uint64_t>(n);
  // Down to -32 the low byte is itself a tag from 0xe0 to 0xff; -33 would give 0xdf, the tag of a
  // map, so it needs the d0 form.
  if (n >= -32) {
    out += static_cast<char>(bits & 0xff);
  } else if (n >= std::numeric_limits<int8_t>::min()) {
    out += '\xd0';
    AppendBigEndian(out, bits, 1);
  } else if (n >= std::numeric_limits<int16_t>::min()) {
    out += '\xd1';
    AppendBigEndian(out, bits, 2);
  } else if (n >= std::numeric_limits<int32_t>::min()) {
    out += '\xd2';
    AppendBigEndian(out, bits, 4);
  } else {
    out += '\xd3';
    AppendBigEndian(out, bits, 8);
  }
}

void EncodeString(std::string& out, const std::string& s) {
  // The length counts bytes, not characters. Up to 31 it fits into the tag: five bytes of text
  // start with a5.
  uint64_t n = s.size();
  if (n <= 31) {
    out += static_cast<char>(0xa0 | n);
  } else if (n <= 0xff) {
    out += '\xd9';
    AppendBigEndian(out, n, 1);
  } else if (n <= 0xffff) {
    out += '\xda';
    AppendBigEndian(out, n, 2);
  } else {
    out += '\xdb';
    AppendBigEndian(out, n, 4);
  }
  out += s;
}

void EncodeHeader(std::string& out, uint64_t n, bool map) {
  // For a map, `n` counts key and value pairs, not single items; 15 is the most the tag's low four
  // bits can hold.
  if (n <= 15) {
    out += static_cast<char>((map ? 0x80 : 0x90) | n);
  } else if (n <= 0xffff) {
    out += map ? '\xde' : '\xdc';
    AppendBigEndian(out, n, 2);
  } else {
    out += map ? '\xdf' : '\xdd';
    AppendBigEndian(out, n, 4);
  }
}

// Assumes `value` conforms to `type` (checked before).
void Encode(std::string& out, const Value& value, const Type& type) {
  if (value.IsNull()) {
    out += '\xc0';
    return;
  }
  if (value.IsUnknown()) {
    // The explicit length is needed because the literal contains zero bytes; without it only d4
    // would be appended. The three bytes are a tag for a one-byte payload, the type 0 and the
    // payload 0, which SkipExtension consumes on the way back.
    out.append("\xd4\x00\x00", 3);
    return;
  }
  switch (type.kind()) {
    case Type::Kind::kString:
      EncodeString(out, value.AsString());
      return;
    case Type::Kind::kNumber:
      EncodeInt(out, value.AsNumber());
      return;
    case Type::Kind::kBool:
      out += value.AsBool() ? '\xc3' : '\xc2';
      return;
    case Type::Kind::kList:
      EncodeHeader(out, value.AsList().size(), false);
      for (const auto& e : value.AsList()) Encode(out, e, type.element());
      return;
    case Type::Kind::kObject: {
      const auto& attrs = type.attributes();
      // The count comes from the type and the loop writes one pair per attribute, so the two
      // agree. Attributes are not left out when null, since Read refuses an object that lacks one.
      EncodeHeader(out, attrs.size(), true);
      for (const auto& [name, t] : attrs) {
        EncodeString(out, name);
        Encode(out, value.Attribute(name), t);
      }
      return;
    }
  }
}

}  // namespace

std::optional<Value> DecodeMsgpack(std::string_view bytes, const Type& type, Diagnostics& diags) {
  std::optional<DecodeFailure> failure;
  // The decoder only borrows `bytes` during this call.
  std::optional<Value> v = Decoder(bytes).Run(type, failure);
  if (v) return v;
  AddDecodeFailure(failure, "Invalid Value Encoding",
                   "A value received from Terraform could not be decoded", diags);
  return std::nullopt;
}

std::optional<std::string> EncodeMsgpack(const Value& value, const Type& type, Diagnostics& diags) {
  std::string why;
  // Must come before Encode, which reads each value as the kind its type names without checking.
  // On a mismatch nothing is encoded, and `why` carries the reason into the diagnostic.
  if (!Conforms(value, type, &why)) {
    diags.AddError("Value Conversion Error",
                   "A value does not fit its schema type (" + why +
                       "). This is a fault in the provider; please report it.");
    return std::nullopt;
  }
  std::string out;
  Encode(out, value, type);
  return out;
}

}  // namespace tfplugin::framework
