/*
 * Carries out validation, state upgrade, read, plan, apply and import for the types in a
 * catalogue, and keeps the state of one provider session. Where a type's own code is needed, an
 * operation configures a fresh instance, wraps the raw values with the type's schema, calls the
 * instance, appends its diagnostics to the caller's and returns raw values. Planning, and state
 * already at the current version, need no instance. The session holds the provider data that its
 * Configure step produced; operations receive that data as an argument, so the caller must
 * configure the session before fetching it.
 */
#include "framework/internal/engine.h"

#include <exception>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "framework/internal/json_state.h"

namespace tfplugin::framework::engine {

namespace {

// Calls `visit(attr_spec, path, value)` for every attribute of `object`, a value of the specs'
// object type, and, where it returns true for a list nested attribute, for the attributes of
// each of its elements.
template <typename Visit>
void WalkAttributes(const std::vector<AttributeSpec>& attr_specs, const Path& parent,
                    const Value& object, const Visit& visit) {
  // Anything that is not an object has no attributes to look up, so the walk ends here without
  // calling `visit`.
  if (!object.IsObject()) return;
  for (const auto& attr_spec : attr_specs) {
    Path path = parent.empty() ? Path::Root(attr_spec.name) : parent.AtName(attr_spec.name);
    Value v = object.Attribute(attr_spec.name);
    // `visit` runs first, for nested and plain attributes alike; its result matters only when
    // there is a list to descend into.
    if (!visit(attr_spec, path, v) || !attr_spec.list_nested || !v.IsList()) continue;
    const auto& list = v.AsList();
    for (size_t i = 0; i < list.size(); ++i) {
      // The index becomes part of the path, so attribute "name" in the first element of "zones" is
      // visited as zones[0].name.
      WalkAttributes(attr_spec.nested, path.AtListIndex(static_cast<int64_t>(i)), list[i], visit);
    }
  }
}

// Terraform itself accepts a configured value for a computed-only attribute; refusing it here
// is what makes such attributes read-only for users.
void ValidateReadOnly(const CompiledSchema& schema, const Value& config, Diagnostics& diags) {
  WalkAttributes(schema.attributes, Path(), config,
                 [&diags](const AttributeSpec& attr_spec, const Path& path, const Value& v) {
                   // Null means the attribute was left out of the configuration, which is the
                   // correct form for a read-only one.
                   if (v.IsNull()) return false;
                   // An attribute that is both optional and computed passes: the user may set it,
                   // and the provider fills it in otherwise.
                   if (attr_spec.computed && !attr_spec.optional && !attr_spec.required) {
                     diags.AddAttributeError(
                         path, "Invalid Configuration for Read-Only Attribute",
                         "Cannot set a value for this attribute: the provider fills it in and it "
                         "is read-only. Remove the line that sets \"" +
                             path.String() + "\" from the configuration.");
                     // Stops the descent, so a refused list gives one error and not another for
                     // each attribute inside it.
                     return false;
                   }
                   return true;
                 });
}

// Every known configured value meets its attribute's validators; null and unknown values are
// left alone (an unknown one may still become anything).
void RunValidators(const CompiledSchema& schema, const Value& config, Diagnostics& diags) {
  WalkAttributes(schema.attributes, Path(), config,
                 [&diags](const AttributeSpec& attr_spec, const Path& path, const Value& v) {
                   if (!v.IsKnown()) return false;
                   // A failing validator does not stop the next one, nor the walk into nested
                   // elements, so the user sees all complaints at once.
                   for (const auto& validator : attr_spec.validators) {
                     ValidateAttributeResponse resp;
                     validator->Validate(ValidateAttributeRequest{path, v}, resp);
                     diags.Append(resp.diagnostics);
                   }
                   return true;
                 });
}

// The type's whole-configuration check, when its instances have one.
template <typename WithValidateConfig, typename Instance>
void RunValidateConfig(Instance* instance, const std::shared_ptr<const CompiledSchema>& schema,
                       const Value& config, Diagnostics& diags) {
  // The check is a separate interface that an instance may implement beside its main one, so it is
  // looked for through the runtime type.
  auto* validating = dynamic_cast<WithValidateConfig*>(instance);
  if (!validating) return;
  ValidateConfigResponse resp;
  // The configuration goes in whole, unlike for attribute validators: the check itself has to
  // allow for null and unknown values.
  validating->ValidateConfig(ValidateConfigRequest{Data(schema, config)}, resp);
  diags.Append(resp.diagnostics);
}

// Recognises an import that filled nothing in. A null value counts as such, and so does an object
// without attributes.
bool IsAllNullObject(const Value& v) {
  if (!v.IsObject()) return v.IsNull();
  for (const auto& [name, a] : v.AsObject()) {
    if (!a.IsNull()) return false;
  }
  return true;
}

// A fresh instance after its configure step (which runs before every operation, with whatever
// provider data exists); nullptr when that step reported an error.
template <typename Type>
auto Configured(const Type& type, const ProviderData& data, Diagnostics& diags)
    -> decltype(type.factory()) {
  // The result is used without a null test: BuildCatalogue lists a type only after its factory has
  // made an instance.
  auto instance = type.factory();
  ConfigureResponse resp;
  instance->Configure(ConfigureRequest{data}, resp);
  diags.Append(resp.diagnostics);
  // Looks at this step's diagnostics and not at `diags`, which may already hold validation errors
  // that must not stop the instance from being made.
  if (resp.diagnostics.HasError()) return nullptr;
  return instance;
}

}  // namespace

// Turns an exception leaving `fn` into an error diagnostic. What `fn` appended before throwing
// stays, and the new error follows it. The second handler is for thrown objects not derived from
// std::exception, which carry no message to show.
void Guard(Diagnostics& diags, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    diags.AddError("Unexpected Provider Error",
                   std::string("The provider failed unexpectedly: ") + e.what() +
                       ". This is a fault in the provider; please report it.");
  } catch (...) {
    diags.AddError("Unexpected Provider Error",
                   "The provider failed unexpectedly. This is a fault in the provider; please "
                   "report it.");
  }
}

Session::Session(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

const Catalogue& Session::catalogue() {
  // The first caller builds while concurrent ones wait, and later calls return the same object. If
  // the build throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(catalogue_once_, [this] { catalogue_ = BuildCatalogue(*provider_); });
  return catalogue_;
}

void Session::Configure(std::stop_token stop, const std::string& terraform_version,
                        const std::optional<Value>& config, Diagnostics& diags) {
  // Without a configuration the provider is not called, and data from an earlier configure is
  // cleared.
  if (!config) {
    SetProviderData({}, {});
    return;
  }
  // Needs the provider's compiled schema, so this builds the catalogue if nothing has asked for it
  // yet.
  ProviderConfigureRequest req{terraform_version, Data(catalogue().provider_schema, *config)};
  ProviderConfigureResponse resp;
  provider_->Configure(stop, req, resp);
  diags.Append(resp.diagnostics);
  // A failed configure drops the earlier data too, so later operations cannot run with the
  // settings of a previous configuration.
  if (resp.diagnostics.HasError()) {
    SetProviderData({}, {});
  } else {
    SetProviderData(std::move(resp.resource_data), std::move(resp.data_source_data));
  }
}

void Session::SetProviderData(ProviderData resource, ProviderData data_source) {
  // One lock covers both assignments, so no reader sees a half-assigned value.
  std::lock_guard lock(data_mu_);
  resource_data_ = std::move(resource);
  data_source_data_ = std::move(data_source);
}

// Returns a copy taken under the lock, so an operation keeps the data it started with even if the
// session is configured again meanwhile.
ProviderData Session::resource_data() const {
  std::lock_guard lock(data_mu_);
  return resource_data_;
}

ProviderData Session::data_source_data() const {
  std::lock_guard lock(data_mu_);
  return data_source_data_;
}

// Terraform core accepts `name = null` for a required attribute: an explicit null counts as
// set. Refusing it here keeps the null from reaching planning and the provider's API calls.
// An unknown value passes: it may well be set once known.
void ValidateProviderConfig(const CompiledSchema& schema, const Value& config, Diagnostics& diags) {
  // The three checks run regardless of each other's errors, and their order is the order in which
  // the user sees the messages.
  ValidateReadOnly(schema, config, diags);
  diags.Append(RequiredNulls(schema, config, "Missing Configuration for Required Attribute"));
  RunValidators(schema, config, diags);
}

void ValidateResourceConfig(const ResourceType& type, const ProviderData& data, const Value& config,
                            Diagnostics& diags) {
  // Despite its name the function needs just a schema and a configuration, so resources and data
  // sources use it as well.
  ValidateProviderConfig(*type.schema, config, diags);
  // Runs even when the schema checks found errors. If the configure step fails, its errors are
  // already in `diags` and the type's own check is skipped.
  if (auto r = Configured(type, data, diags)) {
    RunValidateConfig<ResourceWithValidateConfig>(r.get(), type.schema, config, diags);
  }
}

void ValidateDataSourceConfig(const DataSourceType& type, const ProviderData& data,
                              const Value& config, Diagnostics& diags) {
  ValidateProviderConfig(*type.schema, config, diags);
  if (auto d = Configured(type, data, diags)) {
    RunValidateConfig<DataSourceWithValidateConfig>(d.get(), type.schema, config, diags);
  }
}

namespace {

void AddUnreadableState(const std::string& why, Diagnostics& diags) {
  diags.AddError("Unable to Read Previously Saved State for UpgradeResourceState", why);
}

void AddNotUpgradable(int64_t version, int64_t current, const std::string& why,
                      Diagnostics& diags) {
  diags.AddError("Unable to Upgrade Resource State",
                 "The state of this resource was written with schema version " +
                     std::to_string(version) + ", which this provider cannot upgrade to version " +
                     std::to_string(current) + ": " + why);
}

// A state of an older version through the resource's upgrader for exactly that version.
std::optional<Value> UpgradeOlderState(const ResourceType& type, const ProviderData& data,
                                       int64_t version, const SavedState& saved,
                                       Diagnostics& diags) {
  const CompiledSchema& schema = *type.schema;
  auto r = Configured(type, data, diags);
  if (!r) return std::nullopt;
  auto* upgradable = dynamic_cast<ResourceWithUpgradeState*>(r.get());
  std::map<int64_t, StateUpgrader> upgraders;
  if (upgradable) upgraders = upgradable->UpgradeState();
  // Upgrades are not chained: with the schema at version 3, a state of version 1 needs an upgrader
  // under key 1 that produces version 3 directly.
  auto it = upgraders.find(version);
  // An entry whose function is empty counts as no upgrader; calling it would throw.
  if (it == upgraders.end() || !it->second.upgrade) {
    AddNotUpgradable(version, schema.version,
                     "the resource declares no upgrader for that version. This is a fault in "
                     "the provider; please report it.",
                     diags);
    return std::nullopt;
  }
  const StateUpgrader& upgrader = it->second;
  // JSON takes precedence: a flatmap matters only when there is no JSON beside it.
  if (saved.flatmap && saved.json.empty()) {
    AddUnreadableState(
        "The state is in the flatmap form of very old Terraform versions, which this "
        "provider cannot read.",
        diags);
    return std::nullopt;
  }
  // With neither form saved there is nothing to upgrade, so the result is a null state and the
  // upgrader is not called.
  if (saved.json.empty()) return Value::Null();

  // The raw JSON is handed over in either case. The typed state stays empty unless the upgrader
  // declares a prior schema, so one without it must parse the JSON itself.
  UpgradeStateRequest req{std::nullopt, saved.json};
  if (upgrader.prior_schema) {
    Diagnostics compile;
    auto prior = std::make_shared<const CompiledSchema>(Compile(*upgrader.prior_schema, compile));
    // Diagnostics of this compile reach the caller only if it failed; mere warnings are dropped.
    if (compile.HasError()) {
      diags.Append(compile);
      AddNotUpgradable(version, schema.version,
                       "the upgrader's prior schema is faulty (see the error above). This is a "
                       "fault in the provider; please report it.",
                       diags);
      return std::nullopt;
    }
    // The saved JSON has the old shape, so it is decoded against the prior type, not the current
    // one.
    auto v = DecodeJSON(saved.json, prior->type, diags);
    if (!v) {
      AddUnreadableState("The saved state of this resource does not fit the schema of version " +
                             std::to_string(version) + "; see the error above.",
                         diags);
      return std::nullopt;
    }
    // `prior` is moved away here, so its type must have been used before this point.
    req.state = State(std::move(prior), std::move(*v));
  }
  // Starting from null lets the test below notice an upgrader that returned without setting a
  // state.
  UpgradeStateResponse resp{State(type.schema, Value::Null())};
  upgrader.upgrade(req, resp);
  diags.Append(resp.diagnostics);
  if (resp.diagnostics.HasError()) return std::nullopt;
  // An upgraded state has to pass as one written at the current version, so it must be present,
  // fit the current type and hold no unknown value. The first rule broken supplies the reason in
  // the error.
  const Value& upgraded = resp.state.Raw();
  std::string why;
  if (upgraded.IsNull()) {
    why = "it returned no state.";
  } else if (!Conforms(upgraded, schema.type, &why)) {
    why = "its result does not fit the current schema: " + why;
  } else if (upgraded.ContainsUnknown()) {
    why = "its result holds an unknown value.";
  } else {
    return upgraded;
  }
  diags.AddError("Invalid Upgraded Resource State",
                 "The upgrader of schema version " + std::to_string(version) + " failed: " + why +
                     " This is a fault in the provider; please report it.");
  return std::nullopt;
}

}  // namespace

// Chooses by comparing versions: a newer state is refused, an older one goes through an upgrader,
// and an equal one is just decoded. With the schema at version 2, a state of version 3 is refused
// and one of version 1 is upgraded.
std::optional<Value> UpgradeResourceState(const ResourceType& type, const ProviderData& data,
                                          int64_t version, const SavedState& saved,
                                          Diagnostics& diags) {
  const CompiledSchema& schema = *type.schema;
  if (version > schema.version) {
    AddNotUpgradable(version, schema.version,
                     "it was written by a newer version of the provider. Use that version "
                     "again, or a later one.",
                     diags);
    return std::nullopt;
  }
  if (version < schema.version) return UpgradeOlderState(type, data, version, saved, diags);
  // At the current version no instance is made and no upgrader runs; decoding against the current
  // type is the whole check.
  if (!saved.json.empty()) {
    auto v = DecodeJSON(saved.json, schema.type, diags);
    if (!v) {
      AddUnreadableState(
          "The saved state of this resource does not fit its schema; see the "
          "error above.",
          diags);
    }
    // Serves both outcomes: after a failed decode `v` is empty, which tells the caller there is no
    // state.
    return v;
  }
  if (saved.flatmap) {
    AddUnreadableState(
        "The state is in the flatmap form of very old Terraform versions, which this "
        "provider cannot read.",
        diags);
    return std::nullopt;
  }
  // Nothing was saved in either form, which gives a null state and no error.
  return Value::Null();
}

std::optional<Value> ReadResource(const ResourceType& type, const ProviderData& data,
                                  std::stop_token stop, const Value& current,
                                  PrivateState& private_state, Diagnostics& diags) {
  auto r = Configured(type, data, diags);
  // The caller's private state is untouched on this path.
  if (!r) return std::nullopt;
  ReadRequest req{Data(type.schema, current), private_state};
  // The response starts as a copy of the current state and private data, so a Read that changes
  // nothing keeps both.
  ReadResponse resp{Data(type.schema, current), private_state};
  r->Read(stop, req, resp);
  diags.Append(resp.diagnostics);
  // Errors do not discard the result: state and private data are taken as Read left them, and the
  // caller must look at `diags` to learn of a failure.
  private_state = std::move(resp.private_state);
  return resp.state.Raw();
}

PlanResult PlanResourceChange(const ResourceType& type, const Value& prior, const Value& proposed,
                              const Value& config, const PrivateState& prior_private) {
  // Planning gets the schema and values only; no instance is configured here, which is why this
  // function takes no provider data.
  return PlanChange(*type.schema, prior, proposed, config, prior_private);
}

// Which sides are null selects the action: no prior state means create, no planned state means
// delete, and both present means update. Both null is refused before an instance is made.
ApplyResult ApplyResourceChange(const ResourceType& type, const ProviderData& data,
                                std::stop_token stop, const Value& prior, const Value& planned,
                                const Value& config, const PrivateState& planned_private,
                                Diagnostics& diags) {
  if (prior.IsNull() && planned.IsNull()) {
    diags.AddError("Invalid Apply Request",
                   "Terraform asked to apply a change from no state to no state.");
    return {};
  }
  auto r = Configured(type, data, diags);
  // Nothing was done: keep what Terraform already has.
  if (!r) return {prior, planned_private};
  const auto& schema = type.schema;
  if (prior.IsNull()) {
    CreateRequest req{Data(schema, config), Data(schema, planned)};
    // A create starts without private data even when Terraform hands over the data of the
    // object it replaces: what that data said of the old object is not true of the new one.
    CreateResponse resp{Data(schema, Value::Null())};
    r->Create(stop, req, resp);
    diags.Append(resp.diagnostics);
    // After a reported error a null state is plausible and needs no second message; without one it
    // contradicts the claimed success.
    if (!resp.diagnostics.HasError() && resp.state.Raw().IsNull()) {
      diags.AddError(
          "Missing Resource State After Create",
          "The provider reported no error creating the resource but returned no state for "
          "it. This is a fault in the provider; please report it.\n\nThe resource may have "
          "been created, but Terraform is not tracking it: applying again may create a "
          "duplicate.");
    }
    // Returned after errors as well: if Create set a state before failing, the partly created
    // object can still be tracked.
    return {resp.state.Raw(), std::move(resp.private_state)};
  }
  if (planned.IsNull()) {
    DeleteRequest req{Data(schema, prior)};
    // Delete need not clear the state, because whatever it leaves here is ignored on success.
    DeleteResponse resp{Data(schema, prior)};
    r->Delete(stop, req, resp);
    diags.Append(resp.diagnostics);
    // Success removes the object; a failure keeps it in state as it was, private data included.
    return {resp.diagnostics.HasError() ? resp.state.Raw() : Value::Null(), planned_private};
  }
  UpdateRequest req{Data(schema, config), Data(schema, planned), Data(schema, prior),
                    planned_private};
  // Starts from the prior state, not the planned one, so an Update that fails before setting
  // anything does not record changes that were not made.
  UpdateResponse resp{Data(schema, prior), planned_private};
  r->Update(stop, req, resp);
  diags.Append(resp.diagnostics);
  if (!resp.diagnostics.HasError() && resp.state.Raw().IsNull()) {
    diags.AddError("Missing Resource State After Update",
                   "The provider reported no error updating the resource but returned "
                   "no state for it. This is a fault in the provider; please report it.");
  }
  // As for create, this is also the result after an error: the values Update managed to set are
  // kept, the others stay at their prior ones.
  return {resp.state.Raw(), std::move(resp.private_state)};
}

std::optional<Value> ImportResourceState(const ResourceType& type, const ProviderData& data,
                                         std::stop_token stop, const std::string& id,
                                         PrivateState& private_state, Diagnostics& diags) {
  auto r = Configured(type, data, diags);
  if (!r) return std::nullopt;
  auto* importer = dynamic_cast<ResourceWithImportState*>(r.get());
  // Comes before the test for an empty id because that message asks the importer to describe the
  // form of its ids.
  if (!importer) {
    diags.AddError("Resource Import Not Implemented",
                   "This resource does not support import. Please contact the provider "
                   "developer for additional information.");
    return std::nullopt;
  }
  // `terraform import ADDRESS ''` passes an empty id on: the user's input, not the provider's
  // fault, and no object can have it. Nothing is asked of the resource or its API.
  if (id.empty()) {
    diags.AddError("Empty Import ID",
                   "The import id is empty (\"\"), so there is nothing to import. " +
                       importer->ImportIDForm());
    return std::nullopt;
  }
  ImportStateRequest req{id};
  // Begins with an object from NullObject, so the importer has a state to fill in; if it is still
  // all null afterwards, the import is taken to have found nothing.
  ImportStateResponse resp{Data(type.schema, NullObject(type.schema->type))};
  importer->ImportState(stop, req, resp);
  diags.Append(resp.diagnostics);
  if (resp.diagnostics.HasError()) return std::nullopt;
  // One non-null attribute is enough to pass: an importer may set just an id.
  if (IsAllNullObject(resp.state.Raw())) {
    diags.AddError("Missing Resource Import State",
                   "The import of \"" + id +
                       "\" produced no state for the resource. This is a fault in the "
                       "provider; please report it.");
    return std::nullopt;
  }
  // Assigned last, so the caller's private state changes only when the import succeeds.
  private_state = std::move(resp.private_state);
  return resp.state.Raw();
}

std::optional<Value> ReadDataSource(const DataSourceType& type, const ProviderData& data,
                                    std::stop_token stop, const Value& config, Diagnostics& diags) {
  auto d = Configured(type, data, diags);
  if (!d) return std::nullopt;
  DataSourceReadRequest req{Data(type.schema, config)};
  // A Read that sets nothing returns the configuration itself as the state.
  DataSourceReadResponse resp{Data(type.schema, config)};
  d->Read(stop, req, resp);
  diags.Append(resp.diagnostics);
  if (resp.diagnostics.HasError()) return std::nullopt;  // a failed read writes no state
  return resp.state.Raw();
}

}  // namespace tfplugin::framework::engine
