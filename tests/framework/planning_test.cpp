// The planning algorithm as a table, each result checked by an oracle that applies the rules
// Terraform applies to a provider's plan (validity against config and prior state, the
// filtering of requires_replace, the resulting action).
#include "framework/internal/planning.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "framework/schema.h"

namespace tfplugin::framework {
namespace {

// Guards the conditional replacements on origin and keep. A null prior value is not known, so an
// attribute missing from the state is filled in without a replacement, while a change to a value
// already held still replaces.
bool StateHoldsValue(const PlanModifyRequest& req) { return req.state_value.IsKnown(); }

// A resource shaped like the ones this platform serves, with a list of nested objects.
CompiledSchema TestSchema() {
  // The order of modifiers matters on days: the replace modifier runs while the value is still
  // unknown and records the path, and only then does the state modifier put the prior value back.
  // That is why days appears in many expected requires_replace lists although its planned value
  // ends up unchanged. Catalog has neither default nor modifier, so it shows whether the planner
  // marked computed values unknown.
  Schema s{
      .attributes = {
          {"id", StringAttribute{.computed = true, .plan_modifiers = {StringUseStateForUnknown()}}},
          {"name", StringAttribute{.required = true}},
          {"zone", StringAttribute{.required = true, .plan_modifiers = {StringRequiresReplace()}}},
          {"flag", BoolAttribute{.optional = true,
                                 .computed = true,
                                 .default_value = true,
                                 .plan_modifiers = {BoolRequiresReplace()}}},
          {"days",
           Int64Attribute{.optional = true,
                          .computed = true,
                          .plan_modifiers = {Int64RequiresReplace(), Int64UseStateForUnknown()}}},
          {"note", StringAttribute{.optional = true}},
          {"status",
           StringAttribute{.computed = true, .plan_modifiers = {StringUseStateForUnknown()}}},
          {"items",
           ListNestedAttribute{
               .optional = true,
               .nested_object = {.attributes =
                                     {
                                         {"key", StringAttribute{.required = true}},
                                         {"uid", StringAttribute{.computed = true,
                                                                 .plan_modifiers =
                                                                     {StringUseStateForUnknown()}}},
                                         {"mode", StringAttribute{.optional = true,
                                                                  .computed = true,
                                                                  .default_value = "auto"}},
                                     }}}},
          {"catalog",
           ListNestedAttribute{
               .computed = true,
               .nested_object = {.attributes = {{"x", StringAttribute{.computed = true}}}}}},
          // Replaced only on a change of a value the state holds: an import leaves them null.
          {"origin", StringAttribute{.required = true,
                                     .plan_modifiers = {StringRequiresReplaceIf(
                                         StateHoldsValue, "replaced once set")}}},
          {"keep", BoolAttribute{.optional = true,
                                 .computed = true,
                                 .default_value = false,
                                 .plan_modifiers = {BoolRequiresReplaceIf(StateHoldsValue,
                                                                          "replaced once set")}}},
      }};
  Diagnostics diags;
  CompiledSchema c = Compile(s, diags);
  EXPECT_FALSE(diags.HasError()) << diags.String();
  return c;
}

Value S(const char* s) { return Value::String(s); }
Value N(int64_t n) { return Value::Number(n); }
Value B(bool b) { return Value::Bool(b); }
const Value kNull = Value::Null();
const Value kUnknown = Value::Unknown();

// In a config element, uid and mode are passed as null when the user left them out; in a prior or
// planned element they carry the stored, defaulted or unknown value.
Value Item(Value key, Value uid, Value mode) {
  return Value::MakeObject({{"key", key}, {"uid", uid}, {"mode", mode}});
}

// One value for the whole resource, with each attribute null until a case sets it, so a case
// spells out only what it is about. An attribute added to TestSchema needs a field here and an
// entry in v(), since the planned object is compared whole and checked against the schema's type.
struct Obj {
  Value id = kNull, name = kNull, zone = kNull, flag = kNull, days = kNull, note = kNull,
        status = kNull, items = kNull, catalog = kNull, origin = kNull, keep = kNull;
  Value v() const {
    return Value::MakeObject({{"id", id},
                              {"name", name},
                              {"zone", zone},
                              {"flag", flag},
                              {"days", days},
                              {"note", note},
                              {"status", status},
                              {"items", items},
                              {"catalog", catalog},
                              {"origin", origin},
                              {"keep", keep}});
  }
};

// ---- Terraform's side, re-implemented as an oracle.

// The proposed new state Terraform sends: config values, except computed attributes whose
// config is null, which keep the prior value (null on create).
Value ProposedNew(const std::vector<AttributeSpec>& attr_specs, const Value& prior,
                  const Value& config) {
  // A null config means destroy, so the whole proposal is null. A config object that is not known
  // yet is passed through as it is, because there are no attributes to walk.
  if (config.IsNull()) return kNull;
  if (!config.IsObject()) return config;
  Value::Object out;
  for (const auto& attr_spec : attr_specs) {
    Value cfg = config.Attribute(attr_spec.name);
    Value pri = prior.Attribute(attr_spec.name);
    // This test comes before the nested one, so a computed list with a null config, such as
    // catalog, is taken from the prior state whole. Defaults are not applied here: with flag unset
    // and true in the state the proposal holds true, and on create it holds null, which leaves the
    // default to PlanChange.
    if (attr_spec.computed && cfg.IsNull()) {
      out[attr_spec.name] = pri;
    } else if (attr_spec.list_nested && cfg.IsList()) {
      Value::List list;
      for (size_t i = 0; i < cfg.AsList().size(); ++i) {
        // Elements are paired with the prior ones by index, not by key. With one prior element and
        // two configured ones, the second merges against null, so its computed attributes start
        // out null.
        Value pe = pri.IsList() && i < pri.AsList().size() ? pri.AsList()[i] : kNull;
        list.push_back(ProposedNew(attr_spec.nested, pe, cfg.AsList()[i]));
      }
      out[attr_spec.name] = Value::MakeList(std::move(list));
    } else {
      // Reached by plain attributes that are set or not computed, and by a nested list that is
      // null or unknown and so has no elements to merge.
      out[attr_spec.name] = cfg;
    }
  }
  return Value::MakeObject(std::move(out));
}

// Declared ahead because the two checks call each other: CheckAttributes visits the attributes of
// an object, and CheckAttribute comes back here for each element of a nested list.
void CheckAttributes(const std::vector<AttributeSpec>& attr_specs, const Value& prior,
                     const Value& config, const Value& planned, const std::string& at,
                     std::vector<std::string>& errs);

// Judges one planned value by a chain of early returns: each return without an error accepts the
// value for one reason, and what falls through to the end is reported. Errors are appended to
// errs, so one run collects the problems of the whole object.
void CheckAttribute(const AttributeSpec& attr_spec, const Value& prior, const Value& config,
                    const Value& planned, const std::string& path, std::vector<std::string>& errs) {
  // Configured nested lists are checked element by element, because a computed attribute inside an
  // element may differ from its null config although the list as a whole would then not equal it.
  // Lists that are null in config, or purely computed, go through the plain rules below.
  if (attr_spec.list_nested && !config.IsNull() && !(attr_spec.computed && !attr_spec.optional)) {
    if (!planned.IsKnown()) {
      errs.push_back(path + ": planned unknown for a configured value");
      return;
    }
    if (!config.IsList()) return;  // unknown config list: anything of the right type
    // The loop below indexes the planned list with positions from the config, so a length mismatch
    // has to end the check here.
    if (planned.AsList().size() != config.AsList().size()) {
      errs.push_back(path + ": list length differs from config");
      return;
    }
    for (size_t i = 0; i < config.AsList().size(); ++i) {
      Value pe = prior.IsList() && i < prior.AsList().size() ? prior.AsList()[i] : kNull;
      CheckAttributes(attr_spec.nested, pe, config.AsList()[i], planned.AsList()[i],
                      path + "[" + std::to_string(i) + "]", errs);
    }
    return;
  }
  if (planned == config) return;
  // A provider may keep the prior value instead of the configured one, for instance when it treats
  // both as equivalent: prior "a", config "b" and planned "a" is accepted. It must be the exact
  // prior value, and both prior and config must be set.
  if (!prior.IsNull() && !config.IsNull() && planned == prior) return;
  if (attr_spec.computed && !attr_spec.optional) return;
  // For an attribute that is both optional and computed, the provider is free to choose only while
  // the config leaves it null. Once configured, the value must have matched one of the two
  // equalities above.
  if (attr_spec.computed && config.IsNull()) return;
  // With no configured value and no computed flag the plan has to be null. A note planned as "x"
  // against a null config ends here.
  if (config.IsNull() && !attr_spec.computed) {
    errs.push_back(path + ": planned a value for a non-computed attribute");
    return;
  }
  errs.push_back(path + ": planned " + planned.DebugString() + " does not match config " +
                 config.DebugString());
}

void CheckAttributes(const std::vector<AttributeSpec>& attr_specs, const Value& prior,
                     const Value& config, const Value& planned, const std::string& at,
                     std::vector<std::string>& errs) {
  // Paths grow on the way down: the top level passes an empty prefix and yields "items", the
  // element adds its index, and the next level yields "items[0].uid".
  for (const auto& attr_spec : attr_specs) {
    CheckAttribute(attr_spec, prior.Attribute(attr_spec.name), config.Attribute(attr_spec.name),
                   planned.Attribute(attr_spec.name),
                   at.empty() ? attr_spec.name : at + "." + attr_spec.name, errs);
  }
}

// Returns the list of broken rules, empty for a valid plan. The attribute walk runs only when
// config and plan are both non-null; a mismatch in nullness is reported by itself, as there would
// be nothing to compare attribute by attribute.
std::vector<std::string> PlanErrors(const CompiledSchema& schema, const Value& prior,
                                    const Value& config, const Value& planned) {
  std::vector<std::string> errs;
  std::string why;
  if (!Conforms(planned, schema.type, &why)) errs.push_back("planned an invalid value: " + why);
  if (config.IsNull() && !planned.IsNull()) errs.push_back("planned a non-null destroy value");
  if (!config.IsNull() && planned.IsNull()) errs.push_back("planned for absence");
  if (!config.IsNull() && !planned.IsNull()) {
    CheckAttributes(schema.attributes, prior, config, planned, "", errs);
  }
  return errs;
}

// Follows a path from requires_replace into a state or plan. An element index beyond the end gives
// null, so an element that exists on one side only compares as a difference from null, unless the
// other side is null at that path too.
Value At(const Value& v, const Path& path) {
  Value cur = v;
  for (const auto& step : path.steps()) {
    if (const auto* n = std::get_if<Path::AttributeName>(&step)) {
      cur = cur.Attribute(n->name);
    } else if (const auto* i = std::get_if<Path::ElementKeyInt>(&step)) {
      if (!cur.IsList() || static_cast<size_t>(i->index) >= cur.AsList().size()) return kNull;
      // The element is copied out before cur is overwritten, so the assignment does not read from
      // a list that may belong to the value being replaced.
      Value next = cur.AsList()[static_cast<size_t>(i->index)];
      cur = next;
    }
  }
  return cur;
}

enum class Action { kCreate, kNoOp, kUpdate, kReplace, kDelete };

// Lets the table compare actions as text, so a failure prints "update" against "replace" instead
// of two bare numbers. The final return covers a value outside the enumerators.
const char* Name(Action a) {
  switch (a) {
    case Action::kCreate:
      return "create";
    case Action::kNoOp:
      return "no-op";
    case Action::kUpdate:
      return "update";
    case Action::kReplace:
      return "replace";
    case Action::kDelete:
      return "delete";
  }
  return "?";
}

// What Terraform does with the plan: requires_replace counts only where prior and planned
// differ (or the planned value is unknown); never on create.
Action ActionOf(const Value& prior, const Value& planned, const std::vector<Path>& rr) {
  // A null prior is tested first, so on create the paths in rr are not looked at; likewise a null
  // plan is a delete before any path is compared.
  if (prior.IsNull()) return Action::kCreate;
  if (planned.IsNull()) return Action::kDelete;
  for (const auto& p : rr) {
    Value a = At(prior, p), b = At(planned, p);
    // Example: days is listed but is 30 in both prior and plan, so it is skipped; zone going from
    // "z" to "y" replaces. An unknown planned value replaces as well, since it cannot be shown to
    // equal the prior one.
    if (b.ContainsUnknown() || !(a == b)) return Action::kReplace;
  }
  if (planned == prior) return Action::kNoOp;
  return Action::kUpdate;
}

// ---- The table.

Obj PriorState() {
  // Flag and keep hold the schema's defaults, and name, zone and origin match BaseConfig, so
  // planning BaseConfig against this state changes nothing. Note and items stay null. A case that
  // wants a difference alters one side from here.
  Obj o;
  o.id = S("p1");
  o.name = S("a");
  o.zone = S("z");
  o.flag = B(true);
  o.days = N(30);
  o.status = S("active");
  o.catalog = Value::MakeList({Value::MakeObject({{"x", S("c")}})});
  o.origin = S("o");
  o.keep = B(false);
  return o;
}

// Sets only the three required attributes; everything else is left null, as if the user had not
// written it.
Obj BaseConfig() {
  Obj o;
  o.name = S("a");
  o.zone = S("z");
  o.origin = S("o");
  return o;
}

// want_rr is the raw list from PlanChange, before ActionOf drops paths whose value did not change,
// so it can be non-empty while want_action is an update. The list is compared in order, and the
// order is by name rather than by schema position: days precedes flag, and keep precedes origin.
struct Case {
  const char* name;
  Value prior;
  Value config;
  Value want_planned;
  std::vector<Path> want_rr;
  Action want_action;
};

std::vector<Case> Cases() {
  std::vector<Case> cases;

  {  // create: defaults planned, computed without default unknown
    Obj want = BaseConfig();
    want.id = kUnknown;
    want.flag = B(true);
    want.days = kUnknown;
    want.status = kUnknown;
    // Nothing supplies a value for catalog on create, so it can only be known after apply.
    want.catalog = kUnknown;
    want.keep = B(false);
    cases.push_back({"create", kNull, BaseConfig().v(), want.v(), {}, Action::kCreate});
  }
  {  // create with every optional value set, "" kept distinct from null
    Obj cfg = BaseConfig();
    // An explicit false must win over the default of true, and the 0 for days below must count as
    // a set value and not as an absent one.
    cfg.flag = B(false);
    cfg.days = N(0);
    cfg.note = S("");
    Obj want = cfg;
    want.id = kUnknown;
    want.status = kUnknown;
    want.catalog = kUnknown;
    want.keep = B(false);
    cases.push_back({"create with values", kNull, cfg.v(), want.v(), {}, Action::kCreate});
  }
  // no change: nothing turns unknown, although days, id and status have null config
  cases.push_back(
      {"no change", PriorState().v(), BaseConfig().v(), PriorState().v(), {}, Action::kNoOp});
  {  // in-place change: days unknown → requires replace → prior value; Terraform drops it
    Obj cfg = BaseConfig();
    cfg.name = S("b");
    Obj want = PriorState();
    want.name = S("b");
    // Any difference from the prior state turns computed attributes with a null config unknown.
    // Id, status and days get their prior values back through their modifiers; catalog has none
    // and stays unknown, as it does in the other update cases.
    want.catalog = kUnknown;
    cases.push_back({"change in place",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days")},
                     Action::kUpdate});
  }
  {  // the same change with days configured: no requires_replace at all
    Obj cfg = BaseConfig();
    cfg.name = S("b");
    // A configured 30 equals the state and never becomes unknown, so the replace modifier on days
    // has nothing to react to and the path is not listed.
    cfg.days = N(30);
    Obj want = PriorState();
    want.name = S("b");
    want.catalog = kUnknown;
    cases.push_back({"change in place, days configured",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {},
                     Action::kUpdate});
  }
  {  // note set: Optional, not computed, null → "" is a change
    Obj cfg = BaseConfig();
    cfg.note = S("");
    Obj want = PriorState();
    want.note = S("");
    want.catalog = kUnknown;
    cases.push_back({"optional null to empty string",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days")},
                     Action::kUpdate});
  }
  {  // replace on change
    Obj cfg = BaseConfig();
    cfg.zone = S("y");
    Obj want = PriorState();
    // Both days and zone are listed, but only zone differs between prior and plan, so zone alone
    // turns the action into a replacement.
    want.zone = S("y");
    want.catalog = kUnknown;
    cases.push_back({"replace on change",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days"), Path::Root("zone")},
                     Action::kReplace});
  }
  {  // replace on change with an unknown planned value
    Obj cfg = BaseConfig();
    cfg.zone = kUnknown;
    Obj want = PriorState();
    want.zone = kUnknown;
    want.catalog = kUnknown;
    cases.push_back({"replace with unknown planned value",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days"), Path::Root("zone")},
                     Action::kReplace});
  }
  {  // default against a configured value that differs from state
    Obj cfg = BaseConfig();
    cfg.flag = B(false);
    Obj want = PriorState();
    want.flag = B(false);
    want.catalog = kUnknown;
    cases.push_back({"configured value differs from defaulted state",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days"), Path::Root("flag")},
                     Action::kReplace});
  }
  {  // state from an import: flag null, the default plans true and forces replacement
    Obj prior = PriorState();
    prior.flag = kNull;
    Obj want = PriorState();
    // Catalog turning unknown shows that the default counts as a change: flag goes from null to
    // true although the user configured nothing new.
    want.catalog = kUnknown;
    cases.push_back({"default differs from null state",
                     prior.v(),
                     BaseConfig().v(),
                     want.v(),
                     {Path::Root("days"), Path::Root("flag")},
                     Action::kReplace});
  }
  {  // state from an import: origin and keep null, both adopted in place, no replacement
    Obj prior = PriorState();
    prior.origin = kNull;
    // With null in the state the condition on both attributes is false, so neither path is listed.
    // The plan still differs from the prior state, which makes this an update.
    prior.keep = kNull;
    Obj want = PriorState();
    want.catalog = kUnknown;
    cases.push_back({"conditional replace adopts values missing from state",
                     prior.v(),
                     BaseConfig().v(),
                     want.v(),
                     {Path::Root("days")},
                     Action::kUpdate});
  }
  {  // the same, with a value not known until apply
    Obj prior = PriorState();
    prior.origin = kNull;
    Obj cfg = BaseConfig();
    cfg.origin = kUnknown;
    Obj want = PriorState();
    // ActionOf would replace for an unknown planned value if origin were listed, so the expected
    // update depends on the modifier not listing it.
    want.origin = kUnknown;
    want.catalog = kUnknown;
    cases.push_back({"conditional replace adopts an unknown value",
                     prior.v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days")},
                     Action::kUpdate});
  }
  {  // a value the state holds still replaces on change, for a default too
    Obj cfg = BaseConfig();
    cfg.origin = S("p");
    cfg.keep = B(true);
    Obj want = PriorState();
    want.origin = S("p");
    want.keep = B(true);
    want.catalog = kUnknown;
    cases.push_back({"conditional replace on a change of a held value",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days"), Path::Root("keep"), Path::Root("origin")},
                     Action::kReplace});
  }
  {  // prior state when unknown does not apply when the config itself is unknown
    Obj cfg = BaseConfig();
    cfg.days = kUnknown;
    Obj want = PriorState();
    // The state modifier leaves this unknown alone because it came from the config. Days therefore
    // stays unknown while listed, and here, unlike in the in-place cases, it does force the
    // replacement.
    want.days = kUnknown;
    want.catalog = kUnknown;
    cases.push_back({"unknown config keeps unknown",
                     PriorState().v(),
                     cfg.v(),
                     want.v(),
                     {Path::Root("days")},
                     Action::kReplace});
  }
  // destroy: null plan, nothing else
  cases.push_back({"destroy", PriorState().v(), kNull, kNull, {}, Action::kDelete});
  {  // nested: create marks computed element attributes unknown and applies element defaults
    Obj cfg = BaseConfig();
    cfg.items = Value::MakeList({Item(S("k1"), kNull, kNull), Item(S("k2"), kNull, S("m"))});
    Obj want = cfg;
    want.id = kUnknown;
    want.flag = B(true);
    want.days = kUnknown;
    want.status = kUnknown;
    want.catalog = kUnknown;
    want.keep = B(false);
    // The first element has no mode and gets the default "auto"; the second keeps its configured
    // "m". Both uids are unknown because there is no prior element to take them from.
    want.items =
        Value::MakeList({Item(S("k1"), kUnknown, S("auto")), Item(S("k2"), kUnknown, S("m"))});
    cases.push_back({"nested create", kNull, cfg.v(), want.v(), {}, Action::kCreate});
  }
  {  // nested: an update keeps element uids through their modifier, by index
    Obj prior = PriorState();
    prior.items = Value::MakeList({Item(S("k1"), S("u1"), S("auto"))});
    Obj cfg = BaseConfig();
    cfg.name = S("b");
    // Setting days to its prior value keeps it out of requires_replace, so the empty list expected
    // below is about the nested attributes alone.
    cfg.days = N(30);
    cfg.items = Value::MakeList({Item(S("k1"), kNull, kNull), Item(S("k2"), kNull, kNull)});
    Obj want = prior;
    want.name = S("b");
    want.catalog = kUnknown;
    // Element 0 finds "u1" at the same index in the prior list, while element 1 has no counterpart
    // and its uid stays unknown. Both modes end as "auto".
    want.items =
        Value::MakeList({Item(S("k1"), S("u1"), S("auto")), Item(S("k2"), kUnknown, S("auto"))});
    cases.push_back({"nested update", prior.v(), cfg.v(), want.v(), {}, Action::kUpdate});
  }
  {  // nested: unchanged list, no change at all
    Obj prior = PriorState();
    prior.items = Value::MakeList({Item(S("k1"), S("u1"), S("auto"))});
    Obj cfg = BaseConfig();
    // The null uid and mode are filled from the prior element in the proposal, so it equals the
    // state and nothing is marked unknown.
    cfg.items = Value::MakeList({Item(S("k1"), kNull, kNull)});
    cases.push_back({"nested no change", prior.v(), cfg.v(), prior.v(), {}, Action::kNoOp});
  }
  return cases;
}

TEST(PlanningTest, PlansByTheThreeStepsAndSatisfiesTerraformsRules) {
  const CompiledSchema schema = TestSchema();
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Each case runs the whole exchange: the proposal is built as Terraform would build it,
    // PlanChange plans from it, the result is compared with the table, and then the oracle judges
    // the same result independently of the expected values.
    Value proposed = ProposedNew(schema.attributes, c.prior, c.config);
    PlanResult plan = PlanChange(schema, c.prior, proposed, c.config);
    EXPECT_FALSE(plan.diagnostics.HasError()) << plan.diagnostics.String();
    EXPECT_EQ(plan.planned_state, c.want_planned) << "planned " << plan.planned_state.DebugString()
                                                  << "\nwanted " << c.want_planned.DebugString();
    // Paths are compared as strings so that a mismatch prints readable names.
    std::vector<std::string> rr, want_rr;
    for (const auto& p : plan.requires_replace) rr.push_back(p.String());
    for (const auto& p : c.want_rr) want_rr.push_back(p.String());
    EXPECT_EQ(rr, want_rr);

    auto errs = PlanErrors(schema, c.prior, c.config, plan.planned_state);
    // The streamed message is evaluated only when the expectation fails, which is when errs has a
    // first element.
    EXPECT_TRUE(errs.empty()) << errs.front();
    Action action = ActionOf(c.prior, plan.planned_state, plan.requires_replace);
    EXPECT_STREQ(Name(action), Name(c.want_action));

    // Deterministic: the same inputs give the same plan (Terraform plans again during apply).
    PlanResult again = PlanChange(schema, c.prior, proposed, c.config);
    EXPECT_EQ(again.planned_state, plan.planned_state);
  }
}

TEST(PlanningTest, ReplacementPlansTheCreateSecond) {
  // Terraform plans a replacement twice: the second call has no prior state.
  const CompiledSchema schema = TestSchema();
  Obj cfg = BaseConfig();
  cfg.zone = S("y");
  Value proposed = ProposedNew(schema.attributes, kNull, cfg.v());
  PlanResult plan = PlanChange(schema, kNull, proposed, cfg.v());
  // Zone is "y" here and "z" in the usual prior state, yet without a prior object its replace
  // modifier must not list it. Id must be unknown too, as there is no state to keep it from.
  EXPECT_TRUE(plan.requires_replace.empty());
  EXPECT_TRUE(plan.planned_state.Attribute("id").IsUnknown());
  EXPECT_TRUE(PlanErrors(schema, kNull, cfg.v(), plan.planned_state).empty());
}

TEST(PlanningTest, OracleCatchesInvalidPlans) {
  // The oracle must itself refuse what Terraform refuses, or the table proves nothing.
  const CompiledSchema schema = TestSchema();
  Obj cfg = BaseConfig();
  Obj bad = PriorState();
  // Config and prior both say "a", so "other" matches neither equality, and name is not computed:
  // the check falls through to its final error.
  bad.name = S("other");
  EXPECT_FALSE(PlanErrors(schema, PriorState().v(), cfg.v(), bad.v()).empty());
  Obj invents_note = PriorState();
  invents_note.note = S("x");
  EXPECT_FALSE(PlanErrors(schema, PriorState().v(), cfg.v(), invents_note.v()).empty());
  // A null config asks for a destroy, so planning the old state again must be reported.
  EXPECT_FALSE(PlanErrors(schema, PriorState().v(), kNull, PriorState().v()).empty());
}

// Reports an error on the path it is given and leaves the planned value alone, so the diagnostics
// are its only effect.
class FailingModifier final : public PlanModifier {
 public:
  std::string Description() const override { return "fails"; }
  void Modify(const PlanModifyRequest& req, PlanModifyResponse& resp) const override {
    resp.diagnostics.AddAttributeError(req.path, "Nope", "modifier failed");
  }
};

TEST(PlanningTest, ModifierErrorStopsThatAttributesLaterModifiers) {
  Schema s{
      .attributes = {{"a", StringAttribute{.optional = true,
                                           .computed = true,
                                           .plan_modifiers = {{std::make_shared<FailingModifier>()},
                                                              StringUseStateForUnknown()}}}}};
  Diagnostics diags;
  CompiledSchema schema = Compile(s, diags);
  Value prior = Value::MakeObject({{"a", S("x")}});
  Value config = Value::MakeObject({{"a", kNull}});
  // The prior state also serves as the proposal: the attribute is computed and its config is null,
  // so ProposedNew would return the same object.
  PlanResult plan = PlanChange(schema, prior, prior, config);
  // A fatal assertion, because the next line reads element 0.
  ASSERT_EQ(plan.diagnostics.size(), 1u);
  EXPECT_EQ(*plan.diagnostics[0].attribute, Path::Root("a"));
}

// A replacement that the prior object's private data can waive, at the top and inside list
// elements alike.
TEST(PlanningTest, ModifiersSeeThePriorObjectsPrivateData) {
  auto unless_waived = StringRequiresReplaceIf(
      [](const PlanModifyRequest& req) {
        // Returning true demands the replacement. The private data is tested for presence before
        // it is read, and only the existence of the key counts, not its value.
        return !(req.prior_private && req.prior_private->Has("waive"));
      },
      "replaces unless waived");
  Schema s{
      .attributes = {
          {"a", StringAttribute{.required = true, .plan_modifiers = {unless_waived}}},
          {"items",
           ListNestedAttribute{
               .optional = true,
               .nested_object =
                   {.attributes = {{"b", StringAttribute{.required = true,
                                                         .plan_modifiers = {unless_waived}}}}}}},
      }};
  Diagnostics diags;
  CompiledSchema schema = Compile(s, diags);
  ASSERT_FALSE(diags.HasError()) << diags.String();
  auto object = [](const char* a, const char* b) {
    return Value::MakeObject(
        {{"a", S(a)}, {"items", Value::MakeList({Value::MakeObject({{"b", S(b)}})})}});
  };
  const Value prior = object("x", "x");
  // Both attributes change from "x" to "y", so without a waiver exactly two paths are expected:
  // the top-level one and the one inside list element 0.
  const Value changed = object("y", "y");
  PrivateState waived;
  waived.Set("waive", "1");
  PrivateState other;
  other.Set("other", "1");
  for (const auto& [name, private_state, replaced] :
       std::vector<std::tuple<const char*, PrivateState, size_t>>{
           {"no private data", PrivateState(), 2},
           {"another key", other, 2},
           {"waived", waived, 0}}) {
    SCOPED_TRACE(name);
    // The same object is passed as proposal and config, which is what Terraform would propose here
    // since none of these attributes is computed.
    PlanResult plan = PlanChange(schema, prior, changed, changed, private_state);
    EXPECT_EQ(plan.requires_replace.size(), replaced);
  }
}

TEST(SchemaTest, CompileRefusesWhatTerraformRefuses) {
  struct Case {
    const char* name;
    Attribute attribute;
    const char* attr_name;
  };
  // Each entry breaks a single rule; the last has valid flags, so only its name can cause the
  // error.
  const std::vector<Case> cases = {
      {"no flags", StringAttribute{}, "a"},
      {"required and optional", StringAttribute{.required = true, .optional = true}, "a"},
      {"required and computed", Int64Attribute{.required = true, .computed = true}, "a"},
      {"default without computed", BoolAttribute{.optional = true, .default_value = true}, "a"},
      {"upper-case name", StringAttribute{.optional = true}, "Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh diagnostics for each case, so an error from an earlier one cannot make a later one
    // pass.
    Diagnostics diags;
    Compile(Schema{.attributes = {{c.attr_name, c.attribute}}}, diags);
    EXPECT_TRUE(diags.HasError());
  }
  Diagnostics diags;
  // Duplicate names need two attributes, which the one-attribute table above cannot express. Each
  // of the two is valid by itself.
  Compile(Schema{.attributes = {{"a", StringAttribute{.optional = true}},
                                {"a", StringAttribute{.optional = true}}}},
          diags);
  EXPECT_TRUE(diags.HasError()) << "duplicate names";
}

}  // namespace
}  // namespace tfplugin::framework
