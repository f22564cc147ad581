/*
 * Checks a JSON library from text to C++ records and back, by comparing exact values, output bytes
 * and error messages. Most tests are tables of cases run through one loop, so a new case is a new
 * row. The parsing tests call ParseJson directly, while the reading tests pass text to DecodeJson,
 * which fills the sample records Item and Envelope as their ReadJson overloads describe. The
 * writing tests build a JsonObject or quote a string, and the last one feeds written text back
 * through DecodeJson.
 */
#include "net/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace tfplugin::net {
namespace {

// A record with every kind of field the API's records use.
struct Item {
  std::string Name;
  // The initializers matter: a member absent from the document leaves its field untouched, so
  // without them a plain field would be read uninitialized.
  bool Active = false;
  std::int64_t Count = 0;
  // The optional fields can tell null from a real value such as "" or 0; the plain ones above keep
  // their old value on null.
  std::optional<std::string> Note;
  std::optional<std::int64_t> Days;
};
// Pairs each JSON name with the field it fills. The names here are also the ones error messages
// print, whatever spelling the document used. Envelope's elements go through this mapping too,
// which is how a path such as items[1].is_active arises.
Status ReadJson(const JsonValue& v, Item& out) {
  return ReadObject(v, out, MakeField("name", &Item::Name), MakeField("is_active", &Item::Active),
                    MakeField("count", &Item::Count), MakeField("note", &Item::Note),
                    MakeField("days", &Item::Days));
}
struct Envelope {
  std::vector<Item> Items;
  std::optional<Item> Main;
};
Status ReadJson(const JsonValue& v, Envelope& out) {
  return ReadObject(v, out, MakeField("items", &Envelope::Items),
                    MakeField("main", &Envelope::Main));
}

TEST(JsonParse, AcceptsExactlyOneValueWithWhitespaceAround) {
  for (const char* text : {"null", " \t\r\n{} \n", "[]", "[1,-0,2.5e-3,\"x\"]", "true", "\"\"",
                           R"({"a":{"b":[{}]}})", "-12E+2", "0.0"}) {
    EXPECT_TRUE(ParseJson(text).ok()) << text;
  }
}

TEST(JsonParse, RefusesMalformedText) {
  // The message depends on where reading stops. In "01" the 0 is already a complete number, so the
  // 1 is reported as text after the top-level value. "1." runs out of input while a digit is still
  // due, but "1.x" meets a wrong character at that point.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"1.", "unexpected end of JSON input"},
      {"1.x", "invalid character 'x' in numeric literal"},
      {"-", "unexpected end of JSON input"},
      {"1e", "unexpected end of JSON input"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"abc", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Result<JsonValue> r = ParseJson(c.text);
    // A fatal check, because the next lines call error(), which needs a failed result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::kJSON);
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonParse, NestingLimitIsTenThousandLevels) {
  // The limit is inclusive: 10000 open brackets parse and 10001 are refused. Both texts are
  // balanced, so depth is the only possible reason for the refusal.
  const int kLimit = 10000;
  std::string ok = std::string(kLimit, '[') + std::string(kLimit, ']');
  EXPECT_TRUE(ParseJson(ok).ok());
  std::string deep = std::string(kLimit + 1, '[') + std::string(kLimit + 1, ']');
  Result<JsonValue> r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "exceeded max depth");
  // A very deep but unfinished document fails without exhausting the stack.
  EXPECT_FALSE(ParseJson(std::string(4 << 20, '[')).ok());
}

// Hostile answer bodies of the largest size the client reads (4 MiB): a clear error or a value,
// in time linear in the size (a quadratic reader would not finish within the test's time-out).
TEST(JsonParse, HostileShapesAtTheBodyCapGiveAnErrorOrAValue) {
  constexpr std::size_t kCap = 4u << 20;
  std::string objects;
  // Objects count toward the same depth limit as arrays. The text is complete and well formed, so
  // it can fail only for its 100000 levels.
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  Result<JsonValue> deep = ParseJson(objects + "1" + std::string(100000, '}'));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().message(), "exceeded max depth");

  std::string items = "{\"items\":[";
  // Starts at 1 for the closing {} element, which is appended after the loop because a trailing
  // comma would be malformed.
  std::size_t count = 1;
  // Each element adds 8 bytes to the 10-byte opening, so the loop stops at 4194298 bytes after
  // 524286 rounds. The 4-byte ending brings the text to 4194302, just under the cap of 4194304,
  // with 524287 elements. Item has no field for "n", so the elements keep their defaults.
  for (; items.size() < kCap - 8; ++count) items += "{\"n\":1},";
  items += "{}]}";
  Envelope e;
  ASSERT_TRUE(DecodeJson(items, e).ok());
  EXPECT_EQ(e.Items.size(), count);

  // The one known member comes last, behind 100000 distinct unknown ones, so the reader has to get
  // past them all to fill Count.
  std::string keys = "{";
  for (int i = 0; i < 100000; ++i)
    keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  keys += "\"count\":7}";
  Item item;
  ASSERT_TRUE(DecodeJson(keys, item).ok());
  EXPECT_EQ(item.Count, 7);
  Result<JsonValue> parsed = ParseJson(keys);
  ASSERT_TRUE(parsed.ok());
  // Parsing keeps unknown members; they are ignored only when a record is filled.
  EXPECT_EQ(parsed->members().size(), 100001u);
}

TEST(JsonParse, StringsDecodeEscapesAndRepairInvalidText) {
  // Rows in raw literals test backslash escapes, the others raw bytes. The surrogate pair d83d,
  // de00 combines to U+1F600, four bytes in UTF-8. Each invalid byte becomes its own U+FFFD, so
  // the three-byte overlong form yields three. The "A" stands in a separate literal because C++
  // would otherwise read it as part of the hex escape before it.
  const struct {
    std::string text;
    std::string value;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},          // lone high surrogate
      {R"("\ude00")", "\xEF\xBF\xBD"},            // lone low surrogate
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},                             // high surrogate, then no low one
      {"\"a\xFFz\"", "a\xEF\xBF\xBDz"},  // invalid byte
      {"\"\xC3\"", "\xEF\xBF\xBD"},      // cut-short sequence
      {"\"\xE0\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong form
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF0\x9F\x98\x80\"", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Result<JsonValue> r = ParseJson(c.text);
    // The streamed text is evaluated only when the check fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->type(), JsonValue::Type::kString);
    EXPECT_EQ(r->text(), c.value) << c.text;
  }
}

TEST(JsonKeys, MatchIgnoringLetterCaseOnly) {
  // Member is the name as a document spells it, key the name a record asks for. Folding can change
  // the byte length: the Kelvin sign takes three bytes and k one, so unequal lengths do not rule
  // out a match. Underscores, spaces and accents still count.
  const struct {
    const char* member;
    const char* key;
    bool match;
  } cases[] = {
      {"id", "id", true},
      {"ID", "id", true},
      {"Access_Token", "access_token", true},
      {"EXPIRES_IN", "expires_in", true},
      {"\xE2\x84\xAA"
       "ind",
       "kind", true},  // Kelvin sign folds onto k
      {"\xC5\xBF"
       "tatus",
       "status", true},  // long s folds onto s
      {"\xC4\xB0"
       "d",
       "id", true},  // dotted capital I folds onto i
      {"i", "id", false},
      {"idx", "id", false},
      {"i d", "id", false},
      {"accesstoken", "access_token", false},
      {"\xC3\xAD"
       "d",
       "id", false},  // i with acute accent
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeysMatch(c.member, c.key), c.match) << c.member << " vs " << c.key;
  }
}

TEST(JsonRead, FillsRecordsByCaseInsensitiveNames) {
  Envelope e;
  // The unknown member "extra" holds 1e400, too large for a double, and must not cause an error
  // since no field takes it. The -0 given for days is accepted as the integer 0.
  ASSERT_TRUE(DecodeJson(R"({"ITEMS":[{"Name":"a","IS_ACTIVE":true,"count":-9223372036854775808,
                            "note":"n","days":-0,"extra":{"x":[1e400]}}],
                            "main":{"name":"m"},"other":null})",
                         e)
                  .ok());
  ASSERT_EQ(e.Items.size(), 1u);
  EXPECT_EQ(e.Items[0].Name, "a");
  EXPECT_TRUE(e.Items[0].Active);
  // The magnitude of this value does not fit in int64, so reading the digits as a positive number
  // and then negating would overflow.
  EXPECT_EQ(e.Items[0].Count, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(e.Items[0].Note, "n");
  EXPECT_EQ(e.Items[0].Days, 0);
  ASSERT_TRUE(e.Main.has_value());
  EXPECT_EQ(e.Main->Name, "m");
  EXPECT_FALSE(e.Main->Note.has_value());
}

TEST(JsonRead, NullLeavesPlainFieldsAndEmptiesNullableOnes) {
  Item item;
  // Every field starts with a non-default value, so that keeping it and resetting it give
  // different results.
  item.Name = "kept";
  item.Active = true;
  item.Count = 7;
  item.Note = "gone";
  item.Days = 3;
  ASSERT_TRUE(
      DecodeJson(R"({"name":null,"is_active":null,"count":null,"note":null,"days":null})", item)
          .ok());
  EXPECT_EQ(item.Name, "kept");
  EXPECT_TRUE(item.Active);
  EXPECT_EQ(item.Count, 7);
  EXPECT_FALSE(item.Note.has_value());
  EXPECT_FALSE(item.Days.has_value());

  Envelope e;
  // Starts with two elements to show that null clears a vector, unlike the plain fields above.
  e.Items.resize(2);
  ASSERT_TRUE(DecodeJson(R"({"items":null,"main":null})", e).ok());
  EXPECT_TRUE(e.Items.empty());
  EXPECT_FALSE(e.Main.has_value());

  // A bare null fills nothing and is no error.
  Item untouched;
  untouched.Name = "x";
  ASSERT_TRUE(DecodeJson(" null ", untouched).ok());
  EXPECT_EQ(untouched.Name, "x");
}

TEST(JsonRead, LaterDuplicateMembersWin) {
  Item item;
  // Duplicates are judged after case folding, so "NAME" overwrites what "name" set.
  ASSERT_TRUE(DecodeJson(R"({"name":"a","NAME":"b","count":1,"count":2})", item).ok());
  EXPECT_EQ(item.Name, "b");
  EXPECT_EQ(item.Count, 2);
}

TEST(JsonRead, RefusesValuesOfTheWrongTypeOrForm) {
  // Integer fields take only plain integer notation: 1.0 and 1e2 are refused although both are
  // whole numbers, and the message quotes the number as written. The two long numbers lie one past
  // each end of the int64 range. Optional fields are reported by the type they hold, and a
  // mismatch at the top level says "value" because there is no field to name.
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"is_active":"true"})",
       "json: cannot unmarshal string into field is_active of type bool"},
      {R"({"name":5})", "json: cannot unmarshal number 5 into field name of type string"},
      {R"({"name":{}})", "json: cannot unmarshal object into field name of type string"},
      {R"({"name":true})", "json: cannot unmarshal bool into field name of type string"},
      {R"({"count":"3600"})", "json: cannot unmarshal string into field count of type int64"},
      {R"({"count":1.0})", "json: cannot unmarshal number 1.0 into field count of type int64"},
      {R"({"count":1e2})", "json: cannot unmarshal number 1e2 into field count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field count of type int64"},
      {R"({"days":-9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field days of type int64"},
      {R"({"note":[]})", "json: cannot unmarshal array into field note of type string"},
      {R"([])", "json: cannot unmarshal array into value of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
  };
  for (const auto& c : cases) {
    Item item;
    Status st = DecodeJson(c.text, item);
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.error().kind(), ErrorKind::kJSON);
    EXPECT_EQ(st.error().message(), c.message) << c.text;
  }
}

TEST(JsonRead, ErrorsNameThePathOfNestedMembers) {
  Envelope e;
  // Indexes in the path count from zero, and the valid first element shows that the path names the
  // element that failed.
  Status st = DecodeJson(R"({"items":[{"is_active":true},{"is_active":"yes"}]})", e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal string into field items[1].is_active of type bool");
  // The same record is reused after a failed read; each document fails on its own content, so
  // leftovers do not affect the result.
  st = DecodeJson(R"({"main":{"days":0.5}})", e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "json: cannot unmarshal number 0.5 into field main.days of type int64");
  st = DecodeJson(R"({"items":{}})", e);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal object into field items of type array");
}

TEST(JsonWrite, CompactSortedAndEscaped) {
  JsonObject body;
  // Members are set out of order because output is sorted by name. The values cover each kind Set
  // is given here: text, bool, int64, null and plain int.
  body.Set("name", "a<b>&c")
      .Set("availability_zone_id", "z1")
      .Set("immutable_storage", true)
      .Set("retention_days", std::int64_t{30})
      .Set("alert_email", nullptr)
      .Set("zero", 0)
      .Set("min", std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(body.Write(),
            R"({"alert_email":null,"availability_zone_id":"z1","immutable_storage":true,)"
            R"("min":-9223372036854775808,"name":"a\u003cb\u003e\u0026c","retention_days":30,)"
            R"("zero":0})");
  EXPECT_EQ(JsonObject().Write(), "{}");
  // Setting a member again replaces it in place.
  body.Set("name", false);
  // A replacement may change the type of the value, here from string to bool.
  EXPECT_NE(body.Write().find(R"("name":false)"), std::string::npos);
}

TEST(JsonWrite, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
      {"a\xFFz", R"("a\ufffdz")"},
      {"\xE2\x82", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteJson(c.in), c.out);
}

TEST(JsonWrite, OutputReadsBackToTheSameValues) {
  JsonObject body;
  const std::string tricky = "x<\xE2\x80\xA8\"\\\n\xF0\x9F\x98\x80";
  body.Set("name", tricky).Set("count", -5).Set("is_active", true);
  Item item;
  ASSERT_TRUE(DecodeJson(body.Write(), item).ok());
  EXPECT_EQ(item.Name, tricky);
  EXPECT_EQ(item.Count, -5);
  EXPECT_TRUE(item.Active);
}

}  // namespace
}  // namespace tfplugin::net
