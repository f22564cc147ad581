// Terraform's msgpack encoding: byte vectors worked out from the encoding rules, every number
// form Terraform may send, and a catalogue of malformed input that must give a diagnostic.
#include "framework/internal/msgpack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tfplugin::framework {
namespace {

// Takes ints so that values above 0x7f can stand in a braced list, where converting them to char
// would be a narrowing error. Appending byte by byte also keeps zero bytes, at which a string
// built from a plain literal would end.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

// Turns bytes into text such as "d4 00 00", so a failed comparison shows readable output.
std::string HexOf(const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned. Where char is signed, a byte like 0xc0 would be negative,
  // and shifting it right by four would give a negative index into kHex.
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

Type ObjectAB() { return Type::Object({{"a", Type::String()}, {"b", Type::Number()}}); }

// One value with its encoding, checked in both directions. The bytes must therefore be the form
// the encoder itself picks; other forms that are only accepted on input belong in the later tests.
struct RoundTrip {
  const char* name;
  Type type;
  Value value;
  std::string bytes;
};

TEST(MsgpackTest, EncodesAndDecodesByTheRules) {
  const Type zones = Type::List(Type::Object({{"id", Type::String()}}));
  // The cases sit on both sides of the size limits. A fixstr holds its length in five bits, so 32
  // bytes need the str8 header d9 20, and 256 needs the two-byte length 01 00. Numbers take the
  // shortest form: 127 is one byte, 128 becomes cc 80. Non-negative numbers use the unsigned tags,
  // and -33 is stored as 256 - 33 = 223 = 0xdf. Object keys are written sorted, and null
  // attributes are written too, so the map count equals the number of attributes in the type.
  std::vector<RoundTrip> cases = {
      {"null", Type::String(), Value::Null(), Bytes({0xc0})},
      {"unknown", Type::String(), Value::Unknown(), Bytes({0xd4, 0x00, 0x00})},
      {"empty string", Type::String(), Value::String(""), Bytes({0xa0})},
      {"fixstr", Type::String(), Value::String("abc"), Bytes({0xa3, 'a', 'b', 'c'})},
      {"str8 at 32 bytes", Type::String(), Value::String(std::string(32, 'x')),
       Bytes({0xd9, 0x20}) + std::string(32, 'x')},
      {"str16 at 256 bytes", Type::String(), Value::String(std::string(256, 'y')),
       Bytes({0xda, 0x01, 0x00}) + std::string(256, 'y')},
      {"true", Type::Bool(), Value::Bool(true), Bytes({0xc3})},
      {"false", Type::Bool(), Value::Bool(false), Bytes({0xc2})},
      {"zero", Type::Number(), Value::Number(0), Bytes({0x00})},
      {"127 fixint", Type::Number(), Value::Number(127), Bytes({0x7f})},
      {"128 uint8", Type::Number(), Value::Number(128), Bytes({0xcc, 0x80})},
      {"65535 uint16", Type::Number(), Value::Number(65535), Bytes({0xcd, 0xff, 0xff})},
      {"65536 uint32", Type::Number(), Value::Number(65536), Bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {"2^63-1 uint64", Type::Number(), Value::Number(INT64_MAX),
       Bytes({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"-1 negative fixint", Type::Number(), Value::Number(-1), Bytes({0xff})},
      {"-32 negative fixint", Type::Number(), Value::Number(-32), Bytes({0xe0})},
      {"-33 int8", Type::Number(), Value::Number(-33), Bytes({0xd0, 0xdf})},
      {"-129 int16", Type::Number(), Value::Number(-129), Bytes({0xd1, 0xff, 0x7f})},
      {"-2^63 int64", Type::Number(), Value::Number(INT64_MIN),
       Bytes({0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"null list", zones, Value::Null(), Bytes({0xc0})},
      {"empty list", zones, Value::MakeList({}), Bytes({0x90})},
      {"list of one object", zones,
       Value::MakeList({Value::MakeObject({{"id", Value::String("z")}})}),
       Bytes({0x91, 0x81, 0xa2, 'i', 'd', 0xa1, 'z'})},
      {"object keeps null attributes, sorted", ObjectAB(),
       Value::MakeObject({{"b", Value::Number(1)}, {"a", Value::Null()}}),
       Bytes({0x82, 0xa1, 'a', 0xc0, 0xa1, 'b', 0x01})},
      {"object with unknown attribute", ObjectAB(),
       Value::MakeObject({{"a", Value::Unknown()}, {"b", Value::Null()}}),
       Bytes({0x82, 0xa1, 'a', 0xd4, 0x00, 0x00, 0xa1, 'b', 0xc0})},
      {"empty object", Type::Object({}), Value::MakeObject({}), Bytes({0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    auto encoded = EncodeMsgpack(c.value, c.type, diags);
    ASSERT_TRUE(encoded) << diags.String();
    EXPECT_EQ(HexOf(*encoded), HexOf(c.bytes));
    // Decoding starts from the expected bytes and not from the encoder's output. Otherwise an
    // error made the same way in both directions would cancel out and go unnoticed.
    auto decoded = DecodeMsgpack(c.bytes, c.type, diags);
    ASSERT_TRUE(decoded) << diags.String();
    EXPECT_EQ(*decoded, c.value);
    // Both calls share one Diagnostics, so this also catches a message added by a call that still
    // returned a value.
    EXPECT_TRUE(diags.empty()) << diags.String();
  }
}

TEST(MsgpackTest, LongListsAndObjectsUseWideHeaders) {
  Type list = Type::List(Type::Bool());
  // Sixteen is the first length that no longer fits the four-bit count of the short array header.
  // The encoder has to switch to array16: the tag dc and then the count 00 10, three bytes in all.
  Value::List elements(16, Value::Bool(true));
  Diagnostics diags;
  auto encoded = EncodeMsgpack(Value::MakeList(elements), list, diags);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(HexOf(encoded->substr(0, 3)), "dc 00 10");
  auto decoded = DecodeMsgpack(*encoded, list, diags);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->AsList().size(), 16u);
  // array32 and map16/map32 are accepted on input.
  auto a32 = DecodeMsgpack(Bytes({0xdd, 0, 0, 0, 1, 0xc3}), list, diags);
  ASSERT_TRUE(a32) << diags.String();
  EXPECT_EQ(*a32, Value::MakeList({Value::Bool(true)}));
  // Both map headers below give a count of one, in two and then in four bytes. They are needlessly
  // wide for such a small object but must be accepted.
  auto m16 = DecodeMsgpack(Bytes({0xde, 0, 1, 0xa1, 'a', 0xc0}),
                           Type::Object({{"a", Type::Bool()}}), diags);
  ASSERT_TRUE(m16) << diags.String();
  auto m32 = DecodeMsgpack(Bytes({0xdf, 0, 0, 0, 1, 0xa1, 'a', 0xc2}),
                           Type::Object({{"a", Type::Bool()}}), diags);
  ASSERT_TRUE(m32) << diags.String();
}

// Hostile shapes: decoding follows the type, so nesting deeper than the type fails where the
// type ends, and long arrays and maps cost time linear in their size.
TEST(MsgpackTest, DeepAndHugeInputGivesAValueOrADiagnostic) {
  Diagnostics deep_diags;
  // Each 0x91 opens an array of one element. The type allows two lists and then a number, so the
  // third 0x91 stands where a number is required and decoding stops there, never reaching the
  // remaining levels.
  const std::string deep = std::string(100000, '\x91') + '\x01';
  EXPECT_FALSE(DecodeMsgpack(deep, Type::List(Type::List(Type::Number())), deep_diags));
  ASSERT_EQ(deep_diags.size(), 1u);
  EXPECT_EQ(deep_diags[0].summary, "Invalid Value Encoding");

  // n is 4194304, or 0x00400000, so the header becomes dd 00 40 00 00 with the highest byte first.
  // Each element is the single byte 01, and the payload is thus exactly n bytes long.
  const uint32_t n = 4u << 20;
  std::string array = Bytes({0xdd, static_cast<int>(n >> 24), static_cast<int>((n >> 16) & 0xff),
                             static_cast<int>((n >> 8) & 0xff), static_cast<int>(n & 0xff)});
  array += std::string(n, '\x01');
  Diagnostics array_diags;
  auto list = DecodeMsgpack(array, Type::List(Type::Number()), array_diags);
  ASSERT_TRUE(list) << array_diags.String();
  EXPECT_EQ(list->AsList().size(), n);

  // 100 000 keys where the type has one: refused at the first key it does not know.
  std::string map = Bytes({0xdf, 0x00, 0x01, 0x86, 0xa0});
  // The header count 00 01 86 a0 is 100000, matching the number of pairs added here. Every pair
  // has the same key "a".
  for (int i = 0; i < 100000; ++i) map += Bytes({0xa1, 'a', 0x01});
  Diagnostics map_diags;
  EXPECT_FALSE(DecodeMsgpack(map, Type::Object({{"a", Type::Number()}}), map_diags));
  ASSERT_EQ(map_diags.size(), 1u);
  // The second pair already repeats the key of the first, so the detail names the repetition and
  // not the surplus of keys.
  EXPECT_NE(map_diags[0].detail.find("appears twice"), std::string::npos) << map_diags.String();
}

TEST(MsgpackTest, EveryExtensionDecodesAsUnknown) {
  // The cases cover the five fixed sizes and the three headers that carry a length, with varying
  // type bytes and payloads, because neither may affect the result. In the ext8 case the length
  // 0x0a counts the ten bytes after the type byte 0x0c: five up to and including a5, then the five
  // letters of "beta-".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"fixext1 type 0", Bytes({0xd4, 0x00, 0x00})},
      {"fixext2", Bytes({0xd5, 0x05, 0x01, 0x02})},
      {"fixext4", Bytes({0xd6, 0x01, 1, 2, 3, 4})},
      {"fixext8", Bytes({0xd7, 0x01, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"fixext16", Bytes({0xd8, 0x01}) + std::string(16, '\x01')},
      // A refined unknown string as Terraform sends it: ext8, type 12, {1: false, 2: "beta-"}.
      {"refined ext8 type 12",
       Bytes({0xc7, 0x0a, 0x0c, 0x82, 0x01, 0xc2, 0x02, 0xa5, 'b', 'e', 't', 'a', '-'})},
      {"ext16", Bytes({0xc8, 0x00, 0x02, 0x0c, 0x80, 0x80})},
      {"ext32", Bytes({0xc9, 0x00, 0x00, 0x00, 0x01, 0x0c, 0x80})},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    // Unknown can stand in for a value of whatever type, so the same bytes are tried against
    // scalars, an object and a list. The extension has to be recognised before the check for the
    // required kind.
    for (const Type& t :
         {Type::String(), Type::Number(), Type::Bool(), ObjectAB(), Type::List(Type::String())}) {
      Diagnostics diags;
      auto v = DecodeMsgpack(bytes, t, diags);
      ASSERT_TRUE(v) << diags.String();
      EXPECT_TRUE(v->IsUnknown());
    }
  }
  // Unknown inside an object, the way a configuration with a reference arrives.
  Diagnostics diags;
  // Here the extension is followed by more data. Its length of 3 covers 81 01 c2, and the decoder
  // has to skip exactly those bytes: one too few or too many and the key "b" would not be found
  // where it starts.
  auto v =
      DecodeMsgpack(Bytes({0x82, 0xa1, 'a', 0xc7, 0x03, 0x0c, 0x81, 0x01, 0xc2, 0xa1, 'b', 0x05}),
                    ObjectAB(), diags);
  ASSERT_TRUE(v) << diags.String();
  EXPECT_TRUE(v->Attribute("a").IsUnknown());
  EXPECT_EQ(v->Attribute("b"), Value::Number(5));
}

TEST(MsgpackTest, AcceptsEveryNumberFormThatFits) {
  struct Case {
    const char* name;
    std::string bytes;
    int64_t want;
  };
  // The small numbers are stored in wider forms than the encoder would choose, and the value alone
  // counts. The float32 41 f0 00 00 is 1.875 * 2^4 = 30. In a decimal string the exponent is
  // applied before the fraction is judged, so 1.5e1 is the whole number 15. Both ends of the int64
  // range are included, -2^63 even as a float64, which can hold that power of two exactly.
  const std::vector<Case> cases = {
      {"uint8", Bytes({0xcc, 0x05}), 5},
      {"uint16", Bytes({0xcd, 0x00, 0x05}), 5},
      {"uint32", Bytes({0xce, 0x00, 0x00, 0x00, 0x05}), 5},
      {"uint64", Bytes({0xcf, 0, 0, 0, 0, 0, 0, 0, 0x05}), 5},
      {"int8", Bytes({0xd0, 0xfb}), -5},
      {"int16", Bytes({0xd1, 0xff, 0xfb}), -5},
      {"int32", Bytes({0xd2, 0xff, 0xff, 0xff, 0xfb}), -5},
      {"int64", Bytes({0xd3, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb}), -5},
      {"float32 30.0", Bytes({0xca, 0x41, 0xf0, 0x00, 0x00}), 30},
      {"float64 30.0", Bytes({0xcb, 0x40, 0x3e, 0, 0, 0, 0, 0, 0}), 30},
      {"float64 -2^63", Bytes({0xcb, 0xc3, 0xe0, 0, 0, 0, 0, 0, 0}), INT64_MIN},
      {"decimal string", Bytes({0xa2, '4', '2'}), 42},
      {"decimal string with zero fraction", Bytes({0xa4, '4', '2', '.', '0'}), 42},
      {"decimal string with exponent", Bytes({0xa5, '1', '.', '5', 'e', '1'}), 15},
      {"negative decimal string", Bytes({0xa3, '-', '1', '7'}), -17},
      {"decimal string at the int64 limit", Bytes({0xb3}) + "9223372036854775807", INT64_MAX},
      {"decimal string at the negative limit", Bytes({0xb4}) + "-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    auto v = DecodeMsgpack(c.bytes, Type::Number(), diags);
    ASSERT_TRUE(v) << diags.String();
    EXPECT_EQ(*v, Value::Number(c.want));
  }
}

TEST(MsgpackTest, RefusesNumbersThatDoNotFitAsAnAttributeDiagnostic) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The float64 case of 2^63 is the delicate one. The largest int64 has no exact double and rounds
  // up to 2^63, so a range check that allowed equality with the rounded limit would let this value
  // through. NaN needs care as well, since every ordered comparison with it is false. The last
  // string is 2^63 in digits, one past the limit.
  const std::vector<Case> cases = {
      {"uint64 2^64-1", Bytes({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"uint64 2^63", Bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"float64 1.5", Bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"float64 2^63", Bytes({0xcb, 0x43, 0xe0, 0, 0, 0, 0, 0, 0})},
      {"float64 +Inf", Bytes({0xcb, 0x7f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {"float64 NaN", Bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"float32 0.5", Bytes({0xca, 0x3f, 0x00, 0x00, 0x00})},
      {"30-digit decimal string", Bytes({0xbe}) + "123456789012345678901234567890"},
      {"decimal string with fraction", Bytes({0xa3, '1', '.', '5'})},
      {"decimal string just past the limit", Bytes({0xb3}) + "9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number is wrapped as attribute "n" of a one-attribute object: 81 for one pair, then a1
    // 'n' for the key. This gives the diagnostic a path to report, which a bare number would not
    // have.
    std::string bytes = Bytes({0x81, 0xa1, 'n'}) + c.bytes;
    Diagnostics diags;
    auto v = DecodeMsgpack(bytes, Type::Object({{"n", Type::Number()}}), diags);
    EXPECT_FALSE(v);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].summary, "Invalid Number");
    // The path is optional, so it has to be present before the next line dereferences it.
    ASSERT_TRUE(diags[0].attribute);
    EXPECT_EQ(*diags[0].attribute, Path::Root("n"));
  }
}

TEST(MsgpackTest, MalformedInputGivesADiagnosticNeverACrash) {
  const Type obj = ObjectAB();
  struct Case {
    const char* name;
    Type type;
    std::string bytes;
    // Compared as a substring, so a case pins down the reason for the refusal without fixing the
    // whole wording of the message.
    const char* reason;  // part of the detail
  };
  // The oversized counts must fail because the data runs out: dd ff ff ff ff claims 4294967295
  // elements with one byte behind it, and reserving memory for the claim would be ruinous. For
  // objects, the keys are looked at before the count is judged, so a non-string key is reported as
  // such although one pair is also too few. The repeated key matters because its count of two is
  // right while "b" is missing. The text "1x" is an encoding error, unlike a real number that does
  // not fit.
  const std::vector<Case> cases = {
      {"empty input", Type::String(), "", "ends too early"},
      {"truncated fixstr", Type::String(), Bytes({0xa3, 'a'}), "ends too early"},
      {"truncated str8 length", Type::String(), Bytes({0xd9}), "ends too early"},
      {"truncated uint32", Type::Number(), Bytes({0xce, 0x00}), "ends too early"},
      {"truncated float64", Type::Number(), Bytes({0xcb, 0x40}), "ends too early"},
      {"truncated fixext1", Type::String(), Bytes({0xd4, 0x00}), "ends too early"},
      {"truncated ext8 payload", Type::String(), Bytes({0xc7, 0x05, 0x0c, 0x80}), "ends too early"},
      {"array claims more than there is", Type::List(Type::Bool()),
       Bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0xc3}), "ends too early"},
      {"map claims more than there is", obj, Bytes({0xdf, 0x7f, 0xff, 0xff, 0xff}),
       "ends too early"},
      {"truncated object value", obj, Bytes({0x82, 0xa1, 'a', 0xa1, 'x', 0xa1, 'b'}),
       "ends too early"},
      {"string where a bool belongs", Type::Bool(), Bytes({0xa1, 'x'}), "a bool is required"},
      {"bool where a string belongs", Type::String(), Bytes({0xc3}), "a string is required"},
      {"bool where a number belongs", Type::Number(), Bytes({0xc3}), "a number is required"},
      {"non-numeric string for a number", Type::Number(), Bytes({0xa2, '1', 'x'}),
       "is not a number"},
      {"map where a list belongs", Type::List(Type::Bool()), Bytes({0x80}), "a list is required"},
      {"array where an object belongs", obj, Bytes({0x90}), "an object is required"},
      {"object missing an attribute", obj, Bytes({0x81, 0xa1, 'a', 0xc0}),
       "an object with 2 attributes is required (1 given)"},
      {"object with an extra attribute", obj,
       Bytes({0x83, 0xa1, 'a', 0xc0, 0xa1, 'b', 0xc0, 0xa1, 'c', 0xc0}),
       "unsupported attribute \"c\""},
      {"object with a repeated attribute", obj, Bytes({0x82, 0xa1, 'a', 0xc0, 0xa1, 'a', 0xc0}),
       "appears twice"},
      {"object with a non-string key", obj, Bytes({0x81, 0x01, 0xc0}), "must be a string"},
      {"trailing bytes", Type::Bool(), Bytes({0xc3, 0xc3}), "unexpected bytes"},
      {"reserved tag 0xc1", Type::String(), Bytes({0xc1}), "a string is required"},
      {"wrong type deep inside a list of objects",
       Type::List(Type::Object({{"id", Type::String()}})),
       Bytes({0x91, 0x81, 0xa2, 'i', 'd', 0x01}), "at [0].id: a string is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    auto v = DecodeMsgpack(c.bytes, c.type, diags);
    EXPECT_FALSE(v);
    ASSERT_EQ(diags.size(), 1u);
    EXPECT_EQ(diags[0].severity, Severity::kError);
    EXPECT_EQ(diags[0].summary, "Invalid Value Encoding");
    // The detail is printed on failure, since the expected fragment alone would not show which
    // other reason was given.
    EXPECT_NE(diags[0].detail.find(c.reason), std::string::npos) << diags[0].detail;
  }
}

TEST(MsgpackTest, AcceptsBinForStringsAndAnyKeyOrder) {
  Diagnostics diags;
  // c4 is a binary header with a one-byte length, here 2. Where the type asks for a string, its
  // bytes are taken as the text.
  auto s = DecodeMsgpack(Bytes({0xc4, 0x02, 'h', 'i'}), Type::String(), diags);
  ASSERT_TRUE(s) << diags.String();
  EXPECT_EQ(*s, Value::String("hi"));
  // The keys arrive as b and then a, the reverse of what the encoder writes, and the object must
  // still equal one built in the other order. The a0 is an empty string and must not turn into
  // null.
  auto o = DecodeMsgpack(Bytes({0x82, 0xa1, 'b', 0x02, 0xa1, 'a', 0xa0}), ObjectAB(), diags);
  ASSERT_TRUE(o) << diags.String();
  EXPECT_EQ(*o, Value::MakeObject({{"a", Value::String("")}, {"b", Value::Number(2)}}));
}

TEST(MsgpackTest, EncodingRefusesValuesThatDoNotFitTheType) {
  struct Case {
    const char* name;
    Type type;
    Value value;
  };
  // The encoder checks the value against the type and does not fill gaps. An object has to carry
  // each attribute of the type, with an explicit Null where there is no value, and no others;
  // decoding JSON state is more lenient and supplies the nulls itself. The last case shows that
  // list elements are checked too.
  const std::vector<Case> cases = {
      {"number for string", Type::String(), Value::Number(1)},
      {"string for list", Type::List(Type::String()), Value::String("x")},
      {"object missing an attribute", ObjectAB(), Value::MakeObject({{"a", Value::Null()}})},
      {"object with an extra attribute", ObjectAB(),
       Value::MakeObject({{"a", Value::Null()}, {"b", Value::Null()}, {"c", Value::Null()}})},
      {"wrong element", Type::List(Type::Bool()), Value::MakeList({Value::String("x")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    EXPECT_FALSE(EncodeMsgpack(c.value, c.type, diags));
    // Only the presence of an error is required, so the wording and the number of messages may
    // change without breaking this test.
    EXPECT_TRUE(diags.HasError());
  }
}

}  // namespace
}  // namespace tfplugin::framework
