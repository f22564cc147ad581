// Binding models to objects: reading config/plan/state into a model, setting state from it,
// and the diagnostics for every way a model and a schema can disagree.
#include "framework/model.h"

#include <gtest/gtest.h>

#include "framework/resource.h"

namespace tfplugin::framework {
namespace {

// Element model for the "items" list. Its table is separate from that of the outer model, so a
// nested object is bound by its own attribute names.
struct itemModel {
  StringValue Key{};

  // The table pairs an attribute name with a pointer to the member that holds it. It is a
  // function-local static, built on the first call and shared by all later ones, so the returned
  // reference stays valid.
  static const ModelTable<itemModel>& Fields() {
    static const ModelTable<itemModel> table{{"key", &itemModel::Key}};
    return table;
  }
};

// Binds each attribute of ThingSchema to a member of the matching kind; the names in the table
// must equal the schema's. The list is an optional vector because two states have to be told
// apart: no vector means a null list, and a vector without elements means an empty one.
struct thingModel {
  StringValue ID{};
  Int64Value Days{};
  BoolValue Flag{};
  std::optional<std::vector<itemModel>> Items{};

  static const ModelTable<thingModel>& Fields() {
    static const ModelTable<thingModel> table{{"id", &thingModel::ID},
                                              {"days", &thingModel::Days},
                                              {"flag", &thingModel::Flag},
                                              {"items", &thingModel::Items}};
    return table;
  }
};

// Compiles the schema that all the tests here share and hands it out as a shared pointer to const,
// so several Data objects can use one copy. The check is an EXPECT because a fatal gtest assertion
// can only be used in a function returning void.
std::shared_ptr<const CompiledSchema> ThingSchema() {
  Diagnostics diags;
  auto s = std::make_shared<const CompiledSchema>(Compile(
      Schema{.attributes = {{"id", StringAttribute{.computed = true}},
                            {"days", Int64Attribute{.optional = true}},
                            {"flag", BoolAttribute{.optional = true}},
                            {"items",
                             ListNestedAttribute{
                                 .optional = true,
                                 .nested_object =
                                     {.attributes =
                                          {{"key", StringAttribute{.required = true}}}}}}}},
      diags));
  EXPECT_FALSE(diags.HasError()) << diags.String();
  return s;
}

TEST(ModelTest, ReadsAndWritesEveryFieldKindWithNullUnknownAndKnown) {
  auto schema = ThingSchema();
  // One object covers the three states: id is unknown, flag is null, and days and items are known.
  // The negative number also shows that the sign survives.
  Value raw = Value::MakeObject(
      {{"id", Value::Unknown()},
       {"days", Value::Number(-4)},
       {"flag", Value::Null()},
       {"items", Value::MakeList({Value::MakeObject({{"key", Value::String("k")}})})}});
  Data data(schema, raw);
  thingModel m;
  Diagnostics diags = data.Get(m);
  ASSERT_FALSE(diags.HasError()) << diags.String();
  EXPECT_TRUE(m.ID.IsUnknown());
  EXPECT_EQ(m.ID.ValueString(), "");  // payload of unknown reads as ""
  EXPECT_EQ(m.Days, Int64Known(-4));
  EXPECT_TRUE(m.Flag.IsNull());
  // A null bool reads as false through ValueBool, so a caller who needs to tell null from false
  // must ask IsNull first.
  EXPECT_FALSE(m.Flag.ValueBool());
  ASSERT_TRUE(m.Items);
  ASSERT_EQ(m.Items->size(), 1u);
  EXPECT_EQ((*m.Items)[0].Key, StringKnown("k"));

  // Writing the model into a Data that starts out null must rebuild the whole object. Equality
  // with raw shows that unknown and null went through the model without turning into "" or false.
  Data out(schema, Value::Null());
  ASSERT_FALSE(out.Set(m).HasError());
  EXPECT_EQ(out.Raw(), raw);

  // No list at all is a null list, distinct from an empty one.
  m.Items.reset();
  ASSERT_FALSE(out.Set(m).HasError());
  EXPECT_TRUE(out.Raw().Attribute("items").IsNull());
  // emplace without arguments creates an empty vector, so the optional is now set. The same Data
  // is written a second time, and the empty list must replace the null one.
  m.Items.emplace();
  ASSERT_FALSE(out.Set(m).HasError());
  EXPECT_EQ(out.Raw().Attribute("items"), Value::MakeList({}));
}

// Binds only one of the schema's four attributes. The other three each give an error, because an
// attribute without a member would otherwise be lost silently.
struct missingFieldModel {
  StringValue ID{};
  static const ModelTable<missingFieldModel>& Fields() {
    static const ModelTable<missingFieldModel> table{{"id", &missingFieldModel::ID}};
    return table;
  }
};

// Covers the opposite mismatch. All four schema attributes are bound, but days and flag go to
// string members, and "other" has no attribute behind it. That makes three errors: two for the
// kinds and one for the name.
struct extraFieldModel {
  StringValue ID{}, Days{}, Flag{}, Other{};
  std::optional<std::vector<itemModel>> Items{};
  static const ModelTable<extraFieldModel>& Fields() {
    static const ModelTable<extraFieldModel> table{{"id", &extraFieldModel::ID},
                                                   {"days", &extraFieldModel::Days},
                                                   {"flag", &extraFieldModel::Flag},
                                                   {"items", &extraFieldModel::Items},
                                                   {"other", &extraFieldModel::Other}};
    return table;
  }
};

TEST(ModelTest, MismatchesGiveDiagnostics) {
  auto schema = ThingSchema();
  Value raw = Value::MakeObject({{"id", Value::String("x")},
                                 {"days", Value::Number(1)},
                                 {"flag", Value::Bool(true)},
                                 {"items", Value::Null()}});
  Data data(schema, raw);
  {
    missingFieldModel m;
    Diagnostics d = data.Get(m);
    EXPECT_EQ(d.ErrorCount(), 3u) << d.String();  // days, flag, items not bound
    Data out(schema, Value::Null());
    // The same mismatch is refused when writing. The target starts out null and must still be null
    // afterwards, so a failed Set leaves no half-filled object behind.
    EXPECT_TRUE(out.Set(m).HasError());
    EXPECT_TRUE(out.IsNull()) << "a refused Set changes nothing";
  }
  {
    extraFieldModel m;
    Diagnostics d = data.Get(m);
    // "other" is not in the object; "days" (a number) and "flag" (a bool) cannot go into a
    // StringValue.
    EXPECT_EQ(d.ErrorCount(), 3u) << d.String();
    bool days_path = false;
    // Not every diagnostic need carry a path, so the optional is tested before it is dereferenced.
    // The flag stays true once one diagnostic points at days, wherever it stands in the order.
    for (const auto& diag : d) days_path |= diag.attribute && *diag.attribute == Path::Root("days");
    EXPECT_TRUE(days_path);
  }
  {
    thingModel m;
    // A model has a place for null or unknown in its members but none for the object as a whole,
    // so both are errors and not a model full of nulls.
    EXPECT_TRUE(Data(schema, Value::Null()).Get(m).HasError()) << "null object";
    EXPECT_TRUE(Data(schema, Value::Unknown()).Get(m).HasError()) << "unknown object";
  }
  {
    // A scalar member can hold unknown, but an optional vector can only be absent or present. An
    // unknown list therefore has to be an error, reported at the path of the list. Changing a copy
    // leaves raw as the other blocks use it.
    Value unknown_list = raw;
    unknown_list.AsObject()["items"] = Value::Unknown();
    thingModel m;
    Diagnostics d = Data(schema, unknown_list).Get(m);
    ASSERT_EQ(d.ErrorCount(), 1u);
    EXPECT_EQ(*d[0].attribute, Path::Root("items"));
  }
}

TEST(ModelTest, SetAttributeAndImportPassthrough) {
  auto schema = ThingSchema();
  // The state starts as an object whose attributes are null. The passthrough puts the request's ID
  // at the given path and leaves the rest alone, which is why days is still null afterwards.
  ImportStateResponse resp{Data(schema, NullObject(schema->type))};
  ImportStatePassthroughID(Path::Root("id"), ImportStateRequest{"abc"}, resp);
  ASSERT_FALSE(resp.diagnostics.HasError()) << resp.diagnostics.String();
  EXPECT_EQ(resp.state.Raw().Attribute("id"), Value::String("abc"));
  EXPECT_TRUE(resp.state.Raw().Attribute("days").IsNull());

  ImportStateResponse missing{Data(schema, NullObject(schema->type))};
  // An empty path names no attribute to write to, so the call reports this through the response's
  // diagnostics.
  ImportStatePassthroughID(Path(), ImportStateRequest{"abc"}, missing);
  EXPECT_EQ(missing.diagnostics[0].summary, "Resource Import Passthrough Missing Attribute Path");

  // This Data starts as null and not as an object of nulls. After two refused writes, an unknown
  // name and a wrong kind, setting days to 3 must still work and be readable, so SetAttribute has
  // to cope with a null object.
  Data d(schema, Value::Null());
  EXPECT_TRUE(d.SetAttribute(Path::Root("nope"), Value::String("x")).HasError());
  EXPECT_TRUE(d.SetAttribute(Path::Root("days"), Value::String("x")).HasError())
      << "a string does not fit a number attribute";
  EXPECT_FALSE(d.SetAttribute(Path::Root("days"), Value::Number(3)).HasError());
  EXPECT_EQ(d.GetAttribute(Path::Root("days")), Value::Number(3));
}

}  // namespace
}  // namespace tfplugin::framework
