// The JSON state form (UpgradeResourceState's raw_state.json) and the type JSON of schemas.
#include "framework/internal/json_state.h"

#include <gtest/gtest.h>

#include "framework/value.h"

namespace tfplugin::framework {
namespace {

// One attribute of each kind the decoder converts: string, number, bool and a list of objects. The
// cases below name these attributes in their JSON text and in the expected objects, so a renamed
// attribute here would be treated as unknown there and come back null.
Type ProjectLike() {
  return Type::Object({{"id", Type::String()},
                       {"retention_days", Type::Number()},
                       {"immutable_storage", Type::Bool()},
                       {"zones", Type::List(Type::Object({{"name", Type::String()}}))}});
}

TEST(JsonStateTest, DecodesStateIgnoringUnknownAndNullingMissingAttributes) {
  struct Case {
    const char* name;
    std::string json;
    Value want;
  };
  // Builds the expected object with all four attributes present, passed in the order id, days,
  // immutable, zones. An attribute absent from the JSON is expected as an explicit Null entry, not
  // as a missing key.
  auto obj = [](Value id, Value days, Value imm, Value zones) {
    return Value::MakeObject({{"id", std::move(id)},
                              {"retention_days", std::move(days)},
                              {"immutable_storage", std::move(imm)},
                              {"zones", std::move(zones)}});
  };
  // Numbers are judged by value and not by spelling: the quoted "7" gives 7, and 3e1 gives 3 * 10
  // = 30. A top-level null gives a null Value, which differs from an object whose attributes are
  // all null, as the "unknown attribute" case nearly shows.
  const std::vector<Case> cases = {
      {"pretty, as from the state file",
       "{\n  \"id\": \"p1\",\n  \"retention_days\": 30,\n  \"immutable_storage\": true,\n"
       "  \"zones\": [\n    {\"name\": \"de01-1\"}\n  ]\n}\n",
       obj(Value::String("p1"), Value::Number(30), Value::Bool(true),
           Value::MakeList({Value::MakeObject({{"name", Value::String("de01-1")}})}))},
      {"compact", R"({"id":"p1","retention_days":null,"immutable_storage":false,"zones":[]})",
       obj(Value::String("p1"), Value::Null(), Value::Bool(false), Value::MakeList({}))},
      {"unknown attribute ignored, missing ones null", R"({"id":"p1","gone":{"x":[1,2]}})",
       obj(Value::String("p1"), Value::Null(), Value::Null(), Value::Null())},
      {"missing attribute inside a list element", R"({"zones":[{}]})",
       obj(Value::Null(), Value::Null(), Value::Null(),
           Value::MakeList({Value::MakeObject({{"name", Value::Null()}})}))},
      {"number as a string and as a whole float", R"({"retention_days":"7"})",
       obj(Value::Null(), Value::Number(7), Value::Null(), Value::Null())},
      {"number written with an exponent", R"({"retention_days":3e1})",
       obj(Value::Null(), Value::Number(30), Value::Null(), Value::Null())},
      {"null state", "null", Value::Null()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    auto v = DecodeJSON(c.json, ProjectLike(), diags);
    // The result must be checked before it is dereferenced below. A failed ASSERT leaves the whole
    // test, so later cases do not run, whereas the EXPECT on the value lets the loop go on.
    ASSERT_TRUE(v) << diags.String();
    EXPECT_EQ(*v, c.want) << v->DebugString();
  }
}

TEST(JsonStateTest, MalformedStateGivesADiagnostic) {
  struct Case {
    const char* name;
    std::string json;
    const char* summary;
  };
  // Two summaries are kept apart. Text that does not parse, or a value of the wrong kind, gives
  // "Invalid JSON Value"; a real JSON number that is no int64 gives "Invalid Number".
  // 9223372036854775808 is 2^63, one past the largest int64. The leniency is one-way: a quoted
  // number passes for a number, but 5 is refused for a string and "true" for a bool.
  const std::vector<Case> cases = {
      {"not JSON", "{\"id\":", "Invalid JSON Value"},
      {"empty", "", "Invalid JSON Value"},
      {"trailing garbage", "{} x", "Invalid JSON Value"},
      {"array at the top", "[]", "Invalid JSON Value"},
      {"number for a string", R"({"id":5})", "Invalid JSON Value"},
      {"string for a bool", R"({"immutable_storage":"true"})", "Invalid JSON Value"},
      {"object for a list", R"({"zones":{}})", "Invalid JSON Value"},
      {"fraction", R"({"retention_days":1.5})", "Invalid Number"},
      {"beyond int64", R"({"retention_days":9223372036854775808})", "Invalid Number"},
      {"huge", R"({"retention_days":123456789012345678901234567890})", "Invalid Number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Diagnostics diags;
    EXPECT_FALSE(DecodeJSON(c.json, ProjectLike(), diags));
    // Exactly one diagnostic is expected per failure, so an error must not be reported again on
    // the way out. The ASSERT also protects the index on the next line.
    ASSERT_EQ(diags.size(), 1u) << diags.String();
    EXPECT_EQ(diags[0].summary, c.summary);
  }
}

// Hostile shapes: the text is parsed without recursion and converted only as deep as the type
// goes, so each gives a value or a diagnostic in time linear in its size.
TEST(JsonStateTest, DeepAndHugeStateGivesAValueOrADiagnostic) {
  // These brackets sit under "gone", which the type does not have, so 100000 levels must be parsed
  // and then dropped without an error. A parser that called itself for each level would need that
  // many stack frames.
  const std::string open(100000, '['), close(100000, ']');
  Diagnostics diags;
  auto ignored = DecodeJSON(R"({"id":"p","gone":)" + open + close + "}", ProjectLike(), diags);
  ASSERT_TRUE(ignored) << diags.String();
  EXPECT_EQ(ignored->Attribute("id"), Value::String("p"));

  // The same nesting under a known attribute must fail. The first bracket opens the list that
  // zones expects, and the second stands where an object is required. Since diags is reused, a
  // count of one also shows that the successful decode above added nothing.
  EXPECT_FALSE(DecodeJSON(R"({"zones":)" + open + close + "}", ProjectLike(), diags));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0].summary, "Invalid JSON Value");

  // The text before the closing bracket takes two characters per element, so n elements give 2n +
  // 1 characters and integer division by two returns n. For example, "[1,1]" has 5 characters and
  // 5 / 2 = 2 elements.
  std::string numbers = "[1";
  while (numbers.size() < (4u << 20)) numbers += ",1";
  numbers += "]";
  Diagnostics list_diags;
  auto list = DecodeJSON(numbers, Type::List(Type::Number()), list_diags);
  ASSERT_TRUE(list) << list_diags.String();
  EXPECT_EQ(list->AsList().size(), numbers.size() / 2);

  std::string keys = "{";
  // Each unknown key ends with a comma, which is valid only because retention_days follows the
  // last one. With the known attribute at the very end, the decoder has to get past all 100000
  // others to find it.
  for (int i = 0; i < 100000; ++i)
    keys += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  keys += R"("retention_days":7})";
  Diagnostics key_diags;
  auto object = DecodeJSON(keys, ProjectLike(), key_diags);
  ASSERT_TRUE(object) << key_diags.String();
  EXPECT_EQ(object->Attribute("retention_days"), Value::Number(7));
}

TEST(TypeJsonTest, WritesTerraformTypeJSON) {
  // These comparisons are on the exact text, so added whitespace would fail them as surely as a
  // wrong type name.
  EXPECT_EQ(Type::String().ToJSON(), "\"string\"");
  EXPECT_EQ(Type::Number().ToJSON(), "\"number\"");
  EXPECT_EQ(Type::Bool().ToJSON(), "\"bool\"");
  EXPECT_EQ(Type::List(Type::Number()).ToJSON(), "[\"list\",\"number\"]");
  // The object is declared with name before id, yet id is written first: keys come out sorted, so
  // the text does not depend on the order of declaration.
  EXPECT_EQ(Type::List(Type::Object({{"name", Type::String()}, {"id", Type::String()}})).ToJSON(),
            "[\"list\",[\"object\",{\"id\":\"string\",\"name\":\"string\"}]]");
  EXPECT_EQ(Type::Object({}).ToJSON(), "[\"object\",{}]");
}

}  // namespace
}  // namespace tfplugin::framework
