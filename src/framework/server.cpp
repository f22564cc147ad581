/*
 * Serves Terraform's plugin protocol 6 over gRPC by turning its calls into calls on a Provider and
 * the resources and data sources it makes. A typical handler looks up the type in a catalogue
 * built on first need, decodes the request's values against the compiled schema, runs a fresh
 * instance and encodes what that leaves in its response object. Failures travel as diagnostics
 * beside an OK gRPC status, and exceptions are turned into diagnostics too. Between calls the
 * service keeps the catalogue, the provider data that a successful ConfigureProvider stored, and
 * the register of running operations. Resources configured before that step get whatever data is
 * stored at the time, possibly none.
 */
#include "framework/server.h"

#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/json_state.h"
#include "framework/msgpack.h"
#include "framework/operations.h"
#include "framework/planning.h"
#include "framework/proto_convert.h"
#include "tfplugin6.grpc.pb.h"

namespace tfplugin::framework {

namespace {

using grpc::ServerContext;
using grpc::Status;

// Holds the factory rather than an instance: handlers make a new Resource for each call, so
// nothing an instance remembers carries over from one call to the next.
struct ResourceType {
  ResourceFactory factory;
  std::shared_ptr<const CompiledSchema> schema;
};

struct DataSourceType {
  DataSourceFactory factory;
  std::shared_ptr<const CompiledSchema> schema;
};

// What the provider declares, learned once per process on first need (Terraform may skip
// GetProviderSchema in a process, so every call must be able to build it).
struct Catalogue {
  std::string type_name;
  std::string version;
  std::shared_ptr<const CompiledSchema> provider_schema;
  std::map<std::string, ResourceType> resources;
  std::map<std::string, DataSourceType> data_sources;
  // One error in here makes Ready refuse the whole catalogue, the sound types included. Warnings
  // do not.
  Diagnostics diagnostics;
};

// Works on a Provider, a Resource or a DataSource alike, since it needs just their Schema method.
// The result is never null: even when Compile reports problems, the schema it returned is kept and
// the errors in `diags` are what stop it from being used.
template <typename Schemaful>
std::shared_ptr<const CompiledSchema> CompileOf(Schemaful& s, const std::string& what,
                                                Diagnostics& diags) {
  SchemaResponse resp;
  s.Schema(SchemaRequest{}, resp);
  Diagnostics compile;
  auto schema = std::make_shared<const CompiledSchema>(Compile(resp.schema, compile));
  for (const auto& d : resp.diagnostics) diags.Add(d);
  // Compile names the attribute but not its owner, so its messages get `what` in front, as in
  // "Resource x_y: ...". Diagnostics the Schema method raised itself are passed on unchanged
  // above.
  for (const auto& d : compile) {
    Diagnostic copy = d;
    copy.detail = what + ": " + copy.detail;
    diags.Add(copy);
  }
  return schema;
}

// Faulty entries are reported and skipped instead of ending the build, so that one run shows the
// provider's faults together. The provider's own Metadata must come first, because its type name
// is handed to the Metadata call of each resource and data source.
Catalogue BuildCatalogue(Provider& provider) {
  Catalogue c;
  ProviderMetadataResponse meta;
  provider.Metadata(ProviderMetadataRequest{}, meta);
  c.type_name = meta.type_name;
  c.version = meta.version;
  c.provider_schema = CompileOf(provider, "Provider schema", c.diagnostics);

  for (const auto& factory : provider.Resources()) {
    std::unique_ptr<Resource> r = factory ? factory() : nullptr;
    if (!r) {
      c.diagnostics.AddError("Invalid Resource Type",
                             "A resource factory made no resource. This is a fault in the "
                             "provider; please report it.");
      continue;
    }
    MetadataResponse m;
    r->Metadata(MetadataRequest{c.type_name}, m);
    // When two factories declare the same name the first stays in the map and the second is
    // refused. Resources and data sources live in separate maps, so one of each may share a name.
    if (m.type_name.empty() || c.resources.count(m.type_name)) {
      c.diagnostics.AddError("Invalid Resource Type",
                             "The resource type name \"" + m.type_name +
                                 "\" is empty or declared twice. This is a fault in the "
                                 "provider; please report it.");
      continue;
    }
    // This instance served just to learn the name and the schema; it is destroyed at the end of
    // the iteration, while the factory is stored for later calls.
    auto schema = CompileOf(*r, "Resource " + m.type_name, c.diagnostics);
    c.resources.emplace(m.type_name, ResourceType{factory, std::move(schema)});
  }
  for (const auto& factory : provider.DataSources()) {
    std::unique_ptr<DataSource> d = factory ? factory() : nullptr;
    if (!d) {
      c.diagnostics.AddError("Invalid Data Source Type",
                             "A data source factory made no data source. This is a fault in "
                             "the provider; please report it.");
      continue;
    }
    MetadataResponse m;
    d->Metadata(MetadataRequest{c.type_name}, m);
    if (m.type_name.empty() || c.data_sources.count(m.type_name)) {
      c.diagnostics.AddError("Invalid Data Source Type",
                             "The data source type name \"" + m.type_name +
                                 "\" is empty or declared twice. This is a fault in the "
                                 "provider; please report it.");
      continue;
    }
    auto schema = CompileOf(*d, "Data source " + m.type_name, c.diagnostics);
    c.data_sources.emplace(m.type_name, DataSourceType{factory, std::move(schema)});
  }
  if (!provider.Functions().empty()) {
    c.diagnostics.AddError("Provider Functions Not Supported",
                           "The provider declares functions, which this platform cannot serve. "
                           "This is a fault in the provider; please report it.");
  }
  return c;
}

// Decodes a DynamicValue of `type`; both encodings empty means null.
std::optional<Value> Decode(const tfplugin6::DynamicValue& dv, const Type& type,
                            Diagnostics& diags) {
  // Msgpack is looked at first, so it wins if both encodings are filled. An empty optional means
  // that decoding failed, whereas a missing value comes back as an optional holding null; callers
  // must keep the two apart.
  if (!dv.msgpack().empty()) return DecodeMsgpack(dv.msgpack(), type, diags);
  if (!dv.json().empty()) return DecodeJSON(dv.json(), type, diags);
  return Value::Null();
}

// Answers are always msgpack: JSON cannot carry unknown values.
bool Encode(const Value& v, const Type& type, tfplugin6::DynamicValue* out, Diagnostics& diags) {
  // On failure `out` is left without msgpack and the reason is in `diags`. Callers pass a mutable_
  // pointer, so the message field itself is already present in the response by then.
  auto bytes = EncodeMsgpack(v, type, diags);
  if (!bytes) return false;
  out->set_msgpack(std::move(*bytes));
  return true;
}

// Terraform itself accepts a configured value for a computed-only attribute; refusing it here
// is what makes such attributes read-only for users.
void ValidateReadOnly(const std::vector<AttributeSpec>& attrSpecs, const Path& parent,
                      const Value& config, Diagnostics& diags) {
  // A null config, or a null element reached by the recursion, has no attributes to look at and
  // ends here.
  if (!config.IsObject()) return;
  for (const auto& attrSpec : attrSpecs) {
    Path path = parent.empty() ? Path::Root(attrSpec.name) : parent.AtName(attrSpec.name);
    Value v = config.Attribute(attrSpec.name);
    if (v.IsNull()) continue;
    // Only an attribute that is computed and nothing else is read-only; optional and computed
    // together may be set. An unknown value is refused as well, since it is not null and so was
    // written in the configuration.
    if (attrSpec.computed && !attrSpec.optional && !attrSpec.required) {
      diags.AddAttributeError(
          path, "Invalid Configuration for Read-Only Attribute",
          "Cannot set a value for this attribute: the provider fills it in and it is "
          "read-only. Remove the line that sets \"" +
              path.String() + "\" from the configuration.");
      continue;
    }
    if (attrSpec.list_nested && v.IsList()) {
      const auto& list = v.AsList();
      for (size_t i = 0; i < list.size(); ++i) {
        // The element's path becomes the parent of the nested attributes. For a list `rules` whose
        // second element sets a read-only `id`, the call with i = 1 reports `id` below index 1 of
        // `rules`, not a root attribute `id`.
        ValidateReadOnly(attrSpec.nested, path.AtListIndex(static_cast<int64_t>(i)), list[i],
                         diags);
      }
    }
  }
}

// Terraform core accepts `name = null` for a required attribute: an explicit null counts as
// set. Refusing it here keeps the null from reaching planning and the provider's API calls.
// An unknown value passes: it may well be set once known.
void ValidateRequired(const CompiledSchema& schema, const Value& config, Diagnostics& diags) {
  diags.Append(RequiredNulls(schema, config, "Missing Configuration for Required Attribute"));
}

// Tells whether an import filled in anything. A plain null and an object whose attributes are all
// null both count as nothing. One non-null attribute is enough to return false, and so is an
// unknown one or an empty list.
bool IsAllNullObject(const Value& v) {
  if (!v.IsObject()) return v.IsNull();
  for (const auto& [name, a] : v.AsObject()) {
    if (!a.IsNull()) return false;
  }
  return true;
}

// gRPC may run these handlers on several threads at once, so what they share is either fixed after
// it is built (the catalogue) or behind a mutex (the provider data). The handlers that do work
// collect into a local `diags` inside Guard and convert it after Guard returns, so that a
// diagnostic made from an exception reaches the response too.
class ProviderService final : public tfplugin6::Provider::Service {
 public:
  explicit ProviderService(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

  Status GetMetadata(ServerContext*, const tfplugin6::GetMetadata_::Request*,
                     tfplugin6::GetMetadata_::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      SetCapabilities(resp->mutable_server_capabilities());
      // Uses Cat instead of Ready, so a faulty catalogue still lists the names it has, together
      // with its errors. GetProviderSchema does the same.
      const Catalogue& c = Cat();
      diags.Append(c.diagnostics);
      for (const auto& [name, t] : c.resources) resp->add_resources()->set_type_name(name);
      for (const auto& [name, t] : c.data_sources) resp->add_data_sources()->set_type_name(name);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status GetProviderSchema(ServerContext*, const tfplugin6::GetProviderSchema::Request*,
                           tfplugin6::GetProviderSchema::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      SetCapabilities(resp->mutable_server_capabilities());
      const Catalogue& c = Cat();
      diags.Append(c.diagnostics);
      ToProto(*c.provider_schema, resp->mutable_provider());
      for (const auto& [name, t] : c.resources) {
        // operator[] on the protobuf map creates the entry, and ToProto then fills it in place.
        ToProto(*t.schema, &(*resp->mutable_resource_schemas())[name]);
      }
      for (const auto& [name, t] : c.data_sources) {
        ToProto(*t.schema, &(*resp->mutable_data_source_schemas())[name]);
      }
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status GetResourceIdentitySchemas(ServerContext*,
                                    const tfplugin6::GetResourceIdentitySchemas::Request*,
                                    tfplugin6::GetResourceIdentitySchemas::Response*) override {
    return Status::OK;  // no resource declares an identity
  }

  Status GetFunctions(ServerContext*, const tfplugin6::GetFunctions::Request*,
                      tfplugin6::GetFunctions::Response*) override {
    return Status::OK;  // no provider functions
  }

  Status ValidateProviderConfig(ServerContext*,
                                const tfplugin6::ValidateProviderConfig::Request* req,
                                tfplugin6::ValidateProviderConfig::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      const Catalogue* c = Ready(diags);
      if (!c) return;
      auto config = Decode(req->config(), c->provider_schema->type, diags);
      if (!config) return;
      // Both checks run whatever the first one finds, so a user sees read-only and missing
      // attributes in one go.
      ValidateReadOnly(c->provider_schema->attributes, Path(), *config, diags);
      ValidateRequired(*c->provider_schema, *config, diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status ValidateResourceConfig(ServerContext*,
                                const tfplugin6::ValidateResourceConfig::Request* req,
                                tfplugin6::ValidateResourceConfig::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      auto config = Decode(req->config(), t->schema->type, diags);
      if (!config) return;
      ValidateReadOnly(t->schema->attributes, Path(), *config, diags);
      ValidateRequired(*t->schema, *config, diags);
      // Instances are configured before validation too, with whatever provider data exists.
      auto r = t->factory();
      ConfigureResponse cr;
      // Terraform can validate before it configures the provider, in which case ResourceData() is
      // still empty. A resource's Configure therefore has to accept empty data without reporting
      // an error, or validation fails here.
      r->Configure(ConfigureRequest{ResourceData()}, cr);
      diags.Append(cr.diagnostics);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status ValidateDataResourceConfig(
      ServerContext*, const tfplugin6::ValidateDataResourceConfig::Request* req,
      tfplugin6::ValidateDataResourceConfig::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      const DataSourceType* t = FindDataSource(req->type_name(), diags);
      if (!t) return;
      auto config = Decode(req->config(), t->schema->type, diags);
      if (!config) return;
      ValidateReadOnly(t->schema->attributes, Path(), *config, diags);
      ValidateRequired(*t->schema, *config, diags);
      auto d = t->factory();
      ConfigureResponse cr;
      d->Configure(ConfigureRequest{DataSourceData()}, cr);
      diags.Append(cr.diagnostics);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  // Terraform sends saved state through here even when its version already matches. The work is
  // then a change of encoding: the JSON is decoded against the current schema, which checks that
  // it fits, and goes back as msgpack. No upgrade between versions is done: state of version 1
  // under a schema of version 2 ends in an error.
  Status UpgradeResourceState(ServerContext*, const tfplugin6::UpgradeResourceState::Request* req,
                              tfplugin6::UpgradeResourceState::Response* resp) override {
    Diagnostics diags;
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      const CompiledSchema& schema = *t->schema;
      if (req->version() != schema.version) {
        diags.AddError("Unable to Upgrade Resource State",
                       "The state of this resource was written with schema version " +
                           std::to_string(req->version()) +
                           ", which this provider cannot upgrade to version " +
                           std::to_string(schema.version) + ".");
        return;
      }
      const auto& raw = req->raw_state();
      Value upgraded;
      if (!raw.json().empty()) {
        auto v = DecodeJSON(raw.json(), schema.type, diags);
        if (!v) {
          diags.AddError("Unable to Read Previously Saved State for UpgradeResourceState",
                         "The saved state of this resource does not fit its schema; see the "
                         "error above.");
          return;
        }
        upgraded = std::move(*v);
      } else if (!raw.flatmap().empty()) {
        diags.AddError("Unable to Read Previously Saved State for UpgradeResourceState",
                       "The state is in the flatmap form of very old Terraform versions, which "
                       "this provider cannot read.");
        return;
      }
      Encode(upgraded, schema.type, resp->mutable_upgraded_state(), diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  // Runs the provider's own configure step and stores the data it hands out for resources and data
  // sources. Later calls pick that data up through ResourceData and DataSourceData.
  Status ConfigureProvider(ServerContext* ctx, const tfplugin6::ConfigureProvider::Request* req,
                           tfplugin6::ConfigureProvider::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    Guard(diags, [&] {
      const Catalogue* c = Ready(diags);
      if (!c) return;
      auto config = Decode(req->config(), c->provider_schema->type, diags);
      if (!config) {
        // Dropping the stored data keeps resources from working with what an earlier, successful
        // configure left behind. The error branch below clears it for the same reason. Warnings
        // alone do not clear anything.
        SetProviderData({}, {});
        return;
      }
      ProviderConfigureRequest preq{req->terraform_version(),
                                    Data(c->provider_schema, std::move(*config))};
      ProviderConfigureResponse presp;
      provider_->Configure(scope.token(), preq, presp);
      diags.Append(presp.diagnostics);
      if (presp.diagnostics.HasError()) {
        SetProviderData({}, {});
      } else {
        SetProviderData(std::move(presp.resource_data), std::move(presp.data_source_data));
      }
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status ReadResource(ServerContext* ctx, const tfplugin6::ReadResource::Request* req,
                      tfplugin6::ReadResource::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    // Set before Guard so that the private data goes back unchanged on each path, early returns
    // and exceptions included.
    resp->set_private_(req->private_());
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      auto current = Decode(req->current_state(), t->schema->type, diags);
      if (!current) return;
      auto r = ConfiguredResource(*t, diags);
      if (!r) return;
      // Request and response each get their own copy of the current state. Because the response
      // starts out as that state, a Read that changes nothing reports the object as it was, and
      // one that sets the state to null tells Terraform that the object is gone.
      ReadRequest rreq{Data(t->schema, *current)};
      ReadResponse rresp{Data(t->schema, *current)};
      r->Read(scope.token(), rreq, rresp);
      diags.Append(rresp.diagnostics);
      // There is no error check before this: the state the resource left in the response is sent
      // along with any errors. ReadDataSource differs and sends none after an error.
      Encode(rresp.state.Raw(), t->schema->type, resp->mutable_new_state(), diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  // Plans from the schema and the three values alone; no resource instance is made and the
  // provider's API is not involved. A null prior state means a create and a null proposed state
  // means a destroy.
  Status PlanResourceChange(ServerContext* ctx, const tfplugin6::PlanResourceChange::Request* req,
                            tfplugin6::PlanResourceChange::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    resp->set_planned_private(req->prior_private());
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      auto prior = Decode(req->prior_state(), type, diags);
      auto proposed = Decode(req->proposed_new_state(), type, diags);
      auto config = Decode(req->config(), type, diags);
      // All three values are decoded before the check, so that decoding errors in more than one of
      // them are reported together.
      if (!prior || !proposed || !config) return;
      PlanResult plan = PlanChange(*t->schema, *prior, *proposed, *config);
      diags.Append(plan.diagnostics);
      if (plan.diagnostics.HasError()) return;
      // The planned state goes out before the replacement paths; if it cannot be encoded, the
      // paths are left out as well.
      if (!Encode(plan.planned_state, type, resp->mutable_planned_state(), diags)) return;
      for (const auto& p : plan.requires_replace) ToProto(p, resp->add_requires_replace());
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  // Picks the operation from which side is null: no prior state means Create, no planned state
  // means Delete, and both present means Update. In each case the resulting state is encoded even
  // when the provider reported errors, because Terraform must learn what exists after a change
  // that stopped halfway.
  Status ApplyResourceChange(ServerContext* ctx, const tfplugin6::ApplyResourceChange::Request* req,
                             tfplugin6::ApplyResourceChange::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      auto prior = Decode(req->prior_state(), type, diags);
      auto planned = Decode(req->planned_state(), type, diags);
      auto config = Decode(req->config(), type, diags);
      if (!prior || !planned || !config) return;
      // Must come before the branches below: with both sides null the first one would match and
      // call Create with a null plan.
      if (prior->IsNull() && planned->IsNull()) {
        diags.AddError("Invalid Apply Request",
                       "Terraform asked to apply a change from no state to no state.");
        return;
      }
      auto r = ConfiguredResource(*t, diags);
      if (!r) {
        // Nothing was done: keep what Terraform already has.
        Encode(*prior, type, resp->mutable_new_state(), diags);
        return;
      }
      Value next;
      if (prior->IsNull()) {
        CreateRequest creq{Data(t->schema, *config), Data(t->schema, *planned)};
        // Starts as null, so a Create that forgets to set the state is noticed below. If Create
        // fails after having made the object, the state it set up to then is still sent, and
        // Terraform can go on tracking the object.
        CreateResponse cresp{Data(t->schema, Value::Null())};
        r->Create(scope.token(), creq, cresp);
        diags.Append(cresp.diagnostics);
        next = cresp.state.Raw();
        if (!cresp.diagnostics.HasError() && next.IsNull()) {
          diags.AddError(
              "Missing Resource State After Create",
              "The provider reported no error creating the resource but returned no state for "
              "it. This is a fault in the provider; please report it.\n\nThe resource may have "
              "been created, but Terraform is not tracking it: applying again may create a "
              "duplicate.");
        }
        resp->set_private_(req->planned_private());
      } else if (planned->IsNull()) {
        DeleteRequest dreq{Data(t->schema, *prior)};
        DeleteResponse dresp{Data(t->schema, *prior)};
        r->Delete(scope.token(), dreq, dresp);
        diags.Append(dresp.diagnostics);
        // Success removes the object; a failure keeps it in state as it was.
        next = dresp.diagnostics.HasError() ? dresp.state.Raw() : Value::Null();
      } else {
        UpdateRequest ureq{Data(t->schema, *config), Data(t->schema, *planned),
                           Data(t->schema, *prior)};
        // Starts as the prior state, so an Update that fails before setting anything reports the
        // old values. The null check below therefore fires just when the Update itself cleared the
        // state.
        UpdateResponse uresp{Data(t->schema, *prior)};
        r->Update(scope.token(), ureq, uresp);
        diags.Append(uresp.diagnostics);
        next = uresp.state.Raw();
        if (!uresp.diagnostics.HasError() && next.IsNull()) {
          diags.AddError("Missing Resource State After Update",
                         "The provider reported no error updating the resource but returned "
                         "no state for it. This is a fault in the provider; please report it.");
        }
        resp->set_private_(req->planned_private());
      }
      Encode(next, type, resp->mutable_new_state(), diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status ImportResourceState(ServerContext* ctx, const tfplugin6::ImportResourceState::Request* req,
                             tfplugin6::ImportResourceState::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    Guard(diags, [&] {
      const ResourceType* t = FindResource(req->type_name(), diags);
      if (!t) return;
      auto r = ConfiguredResource(*t, diags);
      if (!r) return;
      // Import is an optional interface that a resource opts into by deriving from it. `importer`
      // points into the object `r` owns, so `r` must stay alive until ImportState has returned.
      auto* importer = dynamic_cast<ResourceWithImportState*>(r.get());
      if (!importer) {
        diags.AddError("Resource Import Not Implemented",
                       "This resource does not support import. Please contact the provider "
                       "developer for additional information.");
        return;
      }
      ImportStateRequest ireq{req->id()};
      // Begins as an object with null attributes rather than as a plain null, so that an importer
      // can set single attributes, such as an id. A test for null would then miss an importer that
      // did nothing, hence IsAllNullObject below.
      ImportStateResponse iresp{Data(t->schema, NullObject(t->schema->type))};
      importer->ImportState(scope.token(), ireq, iresp);
      diags.Append(iresp.diagnostics);
      if (iresp.diagnostics.HasError()) return;
      if (IsAllNullObject(iresp.state.Raw())) {
        diags.AddError("Missing Resource Import State",
                       "The import of \"" + req->id() +
                           "\" produced no state for the resource. This is a fault in the "
                           "provider; please report it.");
        return;
      }
      auto* imported = resp->add_imported_resources();
      imported->set_type_name(req->type_name());
      Encode(iresp.state.Raw(), t->schema->type, imported->mutable_state(), diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status ReadDataSource(ServerContext* ctx, const tfplugin6::ReadDataSource::Request* req,
                        tfplugin6::ReadDataSource::Response* resp) override {
    Diagnostics diags;
    auto scope = Begin(ctx);
    Guard(diags, [&] {
      const DataSourceType* t = FindDataSource(req->type_name(), diags);
      if (!t) return;
      auto config = Decode(req->config(), t->schema->type, diags);
      if (!config) return;
      auto d = t->factory();
      ConfigureResponse cr;
      d->Configure(ConfigureRequest{DataSourceData()}, cr);
      diags.Append(cr.diagnostics);
      if (cr.diagnostics.HasError()) return;
      DataSourceReadRequest rreq{Data(t->schema, *config)};
      // The response starts as the configuration, so the arguments the user gave are already in
      // the result and Read has to add just the values it looked up.
      DataSourceReadResponse rresp{Data(t->schema, *config)};
      d->Read(scope.token(), rreq, rresp);
      diags.Append(rresp.diagnostics);
      if (rresp.diagnostics.HasError()) return;  // a failed read writes no state
      Encode(rresp.state.Raw(), t->schema->type, resp->mutable_state(), diags);
    });
    ToProto(diags, resp->mutable_diagnostics());
    return Status::OK;
  }

  Status StopProvider(ServerContext*, const tfplugin6::StopProvider::Request*,
                      tfplugin6::StopProvider::Response*) override {
    // operations_ is the object from which the other handlers get their scopes, which is how a
    // stop arriving as a separate call can concern work already under way on other threads.
    operations_.StopAll();
    return Status::OK;
  }

 private:
  static void SetCapabilities(tfplugin6::ServerCapabilities* caps) {
    // With this set, Terraform also asks for a plan when it destroys a resource, which is why
    // PlanResourceChange has to cope with a null proposed state.
    caps->set_plan_destroy(true);
    caps->set_get_provider_schema_optional(true);
  }

  // Runs `fn`; an exception escaping the provider becomes an error diagnostic, so that
  // Terraform hears of it as a diagnostic rather than a broken call.
  template <typename Fn>
  static void Guard(Diagnostics& diags, Fn&& fn) {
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

  Operations::Scope Begin(ServerContext* ctx) {
    if (!ctx) return operations_.Begin(nullptr);
    // The lambda holds the bare `ctx` pointer, which gRPC keeps valid only while the handler runs.
    // The scope must not outlive the handler, so handlers keep it in a local variable declared
    // outside Guard.
    return operations_.Begin([ctx] { return ctx->IsCancelled(); });
  }

  const Catalogue& Cat() {
    // Handlers that arrive together wait here until one of them has built the catalogue. If
    // BuildCatalogue throws, call_once does not count the call as done: the exception goes to the
    // caller's Guard, catalogue_ stays as it was, and the next call tries again.
    std::call_once(catalogue_once_, [this] { catalogue_ = BuildCatalogue(*provider_); });
    return catalogue_;
  }

  // The catalogue, or nullptr (with its diagnostics appended) when it cannot serve.
  const Catalogue* Ready(Diagnostics& diags) {
    const Catalogue& c = Cat();
    // Warnings do not block and are not appended here; GetMetadata and GetProviderSchema report
    // them, so ordinary calls do not repeat them.
    if (c.diagnostics.HasError()) {
      diags.Append(c.diagnostics);
      return nullptr;
    }
    return &c;
  }

  const ResourceType* FindResource(const std::string& name, Diagnostics& diags) {
    const Catalogue* c = Ready(diags);
    if (!c) return nullptr;
    auto it = c->resources.find(name);
    if (it == c->resources.end()) {
      diags.AddError("Resource Type Not Found",
                     "The provider has no resource type \"" + name + "\".");
      return nullptr;
    }
    // The pointer stays valid as long as the service does, because the map is not changed once the
    // catalogue is built.
    return &it->second;
  }

  const DataSourceType* FindDataSource(const std::string& name, Diagnostics& diags) {
    const Catalogue* c = Ready(diags);
    if (!c) return nullptr;
    auto it = c->data_sources.find(name);
    if (it == c->data_sources.end()) {
      diags.AddError("Data Source Type Not Found",
                     "The provider has no data source type \"" + name + "\".");
      return nullptr;
    }
    return &it->second;
  }

  // A fresh instance after its configure step; nullptr when that step reported an error.
  std::unique_ptr<Resource> ConfiguredResource(const ResourceType& t, Diagnostics& diags) {
    auto r = t.factory();
    ConfigureResponse cr;
    r->Configure(ConfigureRequest{ResourceData()}, cr);
    diags.Append(cr.diagnostics);
    // Looks at this step's own diagnostics and not at `diags`, so errors the caller collected
    // earlier do not make the step count as failed. Warnings are passed on and the instance is
    // still returned.
    if (cr.diagnostics.HasError()) return nullptr;
    return r;
  }

  // Replaces both values under one lock. Passing two empty values is how a failed configure clears
  // them.
  void SetProviderData(ProviderData resource, ProviderData dataSource) {
    std::lock_guard lock(data_mu_);
    resource_data_ = std::move(resource);
    data_source_data_ = std::move(dataSource);
  }
  // Returns by value, so the lock is released before the caller hands the data to a resource's
  // Configure, and a ConfigureProvider running meanwhile cannot change the caller's copy.
  ProviderData ResourceData() {
    std::lock_guard lock(data_mu_);
    return resource_data_;
  }
  ProviderData DataSourceData() {
    std::lock_guard lock(data_mu_);
    return data_source_data_;
  }

  // Declared first and so destroyed last, after the catalogue and the stored provider data, which
  // came from this provider.
  const std::unique_ptr<Provider> provider_;
  std::once_flag catalogue_once_;
  Catalogue catalogue_;  // written once under catalogue_once_, read-only afterwards

  std::mutex data_mu_;  // guards resource_data_ and data_source_data_ (never held across calls)
  ProviderData resource_data_;
  ProviderData data_source_data_;

  Operations operations_;
};

}  // namespace

// Calls the factory once; the service owns that provider for its whole life. No metadata or schema
// is asked for yet, so faults in them show up in the first call that needs the catalogue. The
// caller owns the service and has to keep it alive while a gRPC server uses it, since registering
// a service does not transfer ownership.
std::unique_ptr<grpc::Service> NewProviderService(ProviderFactory factory) {
  return std::make_unique<ProviderService>(factory());
}

}  // namespace tfplugin::framework
