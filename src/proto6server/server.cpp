/*
 * Implements the tfplugin6 Provider service on top of the framework engine. AddProviderService
 * makes one ProviderService and registers a handler for each method; a handler passes the decoded
 * request to its method, which in most cases runs its body through Serve. The body looks up the
 * type in the session's catalogue, decodes values against its schema, calls the engine and encodes
 * the result. All calls share one session, so what ConfigureProvider sets up there is at hand for
 * later calls, and one Operations object, through which StopProvider reaches running calls.
 */
#include "proto6server/server.h"

#include <memory>
#include <string>
#include <utility>

#include "framework/internal/engine.h"
#include "framework/internal/operations.h"
#include "plugin/h2/typed_methods.h"
#include "proto6server/proto_convert.h"
#include "tfplugin6.pb.h"

namespace tfplugin::proto6server {

namespace {

using framework::Catalogue;
using framework::DataSourceType;
using framework::Diagnostics;
using framework::Operations;
using framework::PlanResult;
using framework::PrivateState;
using framework::Provider;
using framework::ResourceType;
using framework::Type;
using plugin::h2::GrpcStatus;
using plugin::h2::ServerCall;
namespace engine = framework::engine;

// Each call: decode the request, run the engine, encode the answer. Every rule lives in the
// engine; what stays here is the protocol's shape (which fields carry what, capabilities, the
// private data decoded for the engine and encoded from what it leaves).
class ProviderService final {
 public:
  // Takes ownership of the provider through the session, which lasts as long as the service.
  explicit ProviderService(std::unique_ptr<Provider> provider) : session_(std::move(provider)) {}

  GrpcStatus GetMetadata(ServerCall* call, const tfplugin6::GetMetadata_::Request*,
                         tfplugin6::GetMetadata_::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      SetCapabilities(resp->mutable_server_capabilities());
      const Catalogue& c = session_.catalogue();
      // Catalogue problems are reported here but do not cut the answer short; the names that are
      // known still go out. The validate and configure calls for the provider stop at Ready
      // instead.
      diags.Append(c.diagnostics);
      for (const auto& [name, t] : c.resources) resp->add_resources()->set_type_name(name);
      for (const auto& [name, t] : c.data_sources) resp->add_data_sources()->set_type_name(name);
    });
  }

  GrpcStatus GetProviderSchema(ServerCall* call, const tfplugin6::GetProviderSchema::Request*,
                               tfplugin6::GetProviderSchema::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      SetCapabilities(resp->mutable_server_capabilities());
      const Catalogue& c = session_.catalogue();
      diags.Append(c.diagnostics);
      ToProto(*c.provider_schema, resp->mutable_provider());
      for (const auto& [name, t] : c.resources) {
        // The schema is written straight into the map entry that operator[] creates for the type
        // name, so no temporary message is built and copied.
        ToProto(*t.schema, &(*resp->mutable_resource_schemas())[name]);
      }
      for (const auto& [name, t] : c.data_sources) {
        ToProto(*t.schema, &(*resp->mutable_data_source_schemas())[name]);
      }
    });
  }

  GrpcStatus GetResourceIdentitySchemas(ServerCall*,
                                        const tfplugin6::GetResourceIdentitySchemas::Request*,
                                        tfplugin6::GetResourceIdentitySchemas::Response*) {
    // Answers without Serve: there is nothing to run, stop or report.
    return GrpcStatus::Ok();  // no resource declares an identity
  }

  GrpcStatus GetFunctions(ServerCall*, const tfplugin6::GetFunctions::Request*,
                          tfplugin6::GetFunctions::Response*) {
    return GrpcStatus::Ok();  // no provider functions
  }

  GrpcStatus ValidateProviderConfig(ServerCall* call,
                                    const tfplugin6::ValidateProviderConfig::Request* req,
                                    tfplugin6::ValidateProviderConfig::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      const Catalogue& c = session_.catalogue();
      // Ready comes before the provider schema is used. When it says no, the call ends with
      // whatever diagnostics have been collected.
      if (!c.Ready(diags)) return;
      auto config = DecodeDynamic(req->config(), c.provider_schema->type, diags);
      // A config that did not decode is nullopt and skips the engine. A null config is still a
      // value and does reach it.
      if (config) engine::ValidateProviderConfig(*c.provider_schema, *config, diags);
    });
  }

  GrpcStatus ValidateResourceConfig(ServerCall* call,
                                    const tfplugin6::ValidateResourceConfig::Request* req,
                                    tfplugin6::ValidateResourceConfig::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      // An unknown type name ends the call here. The return only leaves the lambda; Serve still
      // sends the diagnostics.
      if (!t) return;
      auto config = DecodeDynamic(req->config(), t->schema->type, diags);
      // The engine gets the session's resource data along with the config. Data sources have their
      // own counterpart, data_source_data, and the two must not be swapped.
      if (config) engine::ValidateResourceConfig(*t, session_.resource_data(), *config, diags);
    });
  }

  GrpcStatus ValidateDataResourceConfig(ServerCall* call,
                                        const tfplugin6::ValidateDataResourceConfig::Request* req,
                                        tfplugin6::ValidateDataResourceConfig::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      const DataSourceType* t = session_.catalogue().FindDataSource(req->type_name(), diags);
      if (!t) return;
      auto config = DecodeDynamic(req->config(), t->schema->type, diags);
      if (config) {
        engine::ValidateDataSourceConfig(*t, session_.data_source_data(), *config, diags);
      }
    });
  }

  GrpcStatus UpgradeResourceState(ServerCall* call,
                                  const tfplugin6::UpgradeResourceState::Request* req,
                                  tfplugin6::UpgradeResourceState::Response* resp) {
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      if (!t) return;
      // The saved state is passed on as raw JSON instead of going through DecodeDynamic, because
      // it may follow the schema of an older version, `req->version()`, and not the current type.
      // The second member only tells the engine that the state came in the flatmap form; the map's
      // contents are not passed.
      const engine::SavedState saved{req->raw_state().json(), !req->raw_state().flatmap().empty()};
      auto upgraded =
          engine::UpgradeResourceState(*t, session_.resource_data(), req->version(), saved, diags);
      // The upgraded value is encoded with the current schema's type, whatever version it started
      // from.
      if (upgraded)
        EncodeDynamic(*upgraded, t->schema->type, resp->mutable_upgraded_state(), diags);
    });
  }

  GrpcStatus ConfigureProvider(ServerCall* call, const tfplugin6::ConfigureProvider::Request* req,
                               tfplugin6::ConfigureProvider::Response* resp) {
    return Serve(call, resp, [&](std::stop_token stop, Diagnostics& diags) {
      const Catalogue& c = session_.catalogue();
      if (!c.Ready(diags)) return;
      auto config = DecodeDynamic(req->config(), c.provider_schema->type, diags);
      // Unlike the other calls, this one passes the optional itself, so Configure also runs when
      // the config did not decode and has to handle nullopt.
      session_.Configure(stop, req->terraform_version(), config, diags);
    });
  }

  GrpcStatus ReadResource(ServerCall* call, const tfplugin6::ReadResource::Request* req,
                          tfplugin6::ReadResource::Response* resp) {
    // Echoes the private data first, so that every early return below hands back the bytes that
    // came in. Only a read that yields a state replaces them. Without this line a failed read
    // would answer with empty private data.
    resp->set_private_(req->private_());
    return Serve(call, resp, [&](std::stop_token stop, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      // Both fields are decoded before either is tested, so one answer can report the problems of
      // both.
      auto current = DecodeDynamic(req->current_state(), type, diags);
      auto private_state = PrivateState::Decode(req->private_(), diags);
      if (!current || !private_state) return;
      auto state =
          engine::ReadResource(*t, session_.resource_data(), stop, *current, *private_state, diags);
      // No state means nothing to encode: new_state stays unset and the private data echoed above
      // stands.
      if (!state) return;
      EncodeDynamic(*state, type, resp->mutable_new_state(), diags);
      // Encoded after the read, since the engine works on this same object and may have changed
      // it.
      resp->set_private_(private_state->Encode());
    });
  }

  GrpcStatus PlanResourceChange(ServerCall* call, const tfplugin6::PlanResourceChange::Request* req,
                                tfplugin6::PlanResourceChange::Response* resp) {
    // The prior private data becomes the planned one as is. The engine gets the decoded form for
    // planning, but nothing below writes this field again.
    resp->set_planned_private(req->prior_private());
    return Serve(call, resp, [&](std::stop_token, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      // All four inputs are decoded before the check, so a request with a bad prior state and a
      // bad config gets diagnostics for both at once. A null prior or proposed state still counts
      // as decoded: null is how the protocol expresses a create or a destroy.
      auto prior = DecodeDynamic(req->prior_state(), type, diags);
      auto proposed = DecodeDynamic(req->proposed_new_state(), type, diags);
      auto config = DecodeDynamic(req->config(), type, diags);
      auto prior_private = PrivateState::Decode(req->prior_private(), diags);
      if (!prior || !proposed || !config || !prior_private) return;
      PlanResult plan = engine::PlanResourceChange(*t, *prior, *proposed, *config, *prior_private);
      // Appended before the error test, so warnings reach the host with a good plan and errors
      // with a failed one. The test looks at the plan's own diagnostics, not at `diags`.
      diags.Append(plan.diagnostics);
      if (plan.diagnostics.HasError()) return;
      // A planned state that does not encode ends the call before any replace paths are added, so
      // those never go out without their plan.
      if (!EncodeDynamic(plan.planned_state, type, resp->mutable_planned_state(), diags)) return;
      for (const auto& p : plan.requires_replace) ToProto(p, resp->add_requires_replace());
    });
  }

  GrpcStatus ApplyResourceChange(ServerCall* call,
                                 const tfplugin6::ApplyResourceChange::Request* req,
                                 tfplugin6::ApplyResourceChange::Response* resp) {
    return Serve(call, resp, [&](std::stop_token stop, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      auto prior = DecodeDynamic(req->prior_state(), type, diags);
      auto planned = DecodeDynamic(req->planned_state(), type, diags);
      auto config = DecodeDynamic(req->config(), type, diags);
      // Takes the planned private data, which is what PlanResourceChange put in its answer, not
      // the data from the prior state.
      auto planned_private = PrivateState::Decode(req->planned_private(), diags);
      if (!prior || !planned || !config || !planned_private) return;
      engine::ApplyResult applied = engine::ApplyResourceChange(
          *t, session_.resource_data(), stop, *prior, *planned, *config, *planned_private, diags);
      // Sent whether or not there is a new state, and taken from the engine's result instead of
      // the decoded input. An apply can report errors in `diags` and still return a state, so
      // neither field waits for an error check; the host can then record what was really done.
      resp->set_private_(applied.private_state.Encode());
      if (applied.new_state)
        EncodeDynamic(*applied.new_state, type, resp->mutable_new_state(), diags);
    });
  }

  GrpcStatus ImportResourceState(ServerCall* call,
                                 const tfplugin6::ImportResourceState::Request* req,
                                 tfplugin6::ImportResourceState::Response* resp) {
    return Serve(call, resp, [&](std::stop_token stop, Diagnostics& diags) {
      const ResourceType* t = session_.catalogue().FindResource(req->type_name(), diags);
      if (!t) return;
      // An import has no earlier private data, so it starts empty and the engine may fill it in.
      PrivateState private_state;
      auto state = engine::ImportResourceState(*t, session_.resource_data(), stop, req->id(),
                                               private_state, diags);
      // The entry is added only once there is a state, so a failed import answers with diagnostics
      // and an empty list. One ID gives at most one imported resource here.
      if (!state) return;
      auto* imported = resp->add_imported_resources();
      imported->set_type_name(req->type_name());
      EncodeDynamic(*state, t->schema->type, imported->mutable_state(), diags);
      imported->set_private_(private_state.Encode());
    });
  }

  GrpcStatus ReadDataSource(ServerCall* call, const tfplugin6::ReadDataSource::Request* req,
                            tfplugin6::ReadDataSource::Response* resp) {
    return Serve(call, resp, [&](std::stop_token stop, Diagnostics& diags) {
      const DataSourceType* t = session_.catalogue().FindDataSource(req->type_name(), diags);
      if (!t) return;
      const Type& type = t->schema->type;
      auto config = DecodeDynamic(req->config(), type, diags);
      if (!config) return;
      // A data source has neither prior state nor private data: its config is the only value that
      // goes in, and the state is the only one that comes out.
      auto state = engine::ReadDataSource(*t, session_.data_source_data(), stop, *config, diags);
      if (state) EncodeDynamic(*state, type, resp->mutable_state(), diags);
    });
  }

  GrpcStatus StopProvider(ServerCall*, const tfplugin6::StopProvider::Request*,
                          tfplugin6::StopProvider::Response*) {
    // Runs outside Serve, so it is not registered as an operation itself and does not stop its own
    // call. It returns right after asking; the calls being stopped finish and answer on their own.
    operations_.StopAll();
    return GrpcStatus::Ok();
  }

 private:
  // Used by both GetMetadata and GetProviderSchema, so the two answers cannot disagree about what
  // the server supports.
  static void SetCapabilities(tfplugin6::ServerCapabilities* caps) {
    caps->set_plan_destroy(true);
    caps->set_get_provider_schema_optional(true);
  }

  // What every call shares: it runs as an operation that StopProvider and the call's own
  // cancellation stop, under the engine's guard, and answers with its diagnostics.
  template <typename Response, typename Fn>
  GrpcStatus Serve(ServerCall* call, Response* resp, Fn&& fn) {
    // The scope lives until the return, so the operation stays registered while the body runs and
    // the diagnostics are written. Without a call, the default token never asks for a stop.
    auto scope = operations_.Begin(call ? call->stop() : std::stop_token());
    Diagnostics diags;
    engine::Guard(diags, [&] { fn(scope.stop(), diags); });
    // Converted after the guarded body is done, so diagnostics added before an early return are
    // included.
    ToProto(diags, resp->mutable_diagnostics());
    // The RPC status is Ok even when the body failed: provider errors travel as diagnostics inside
    // the response, where the host can show them with their paths.
    return GrpcStatus::Ok();
  }

  // Members are destroyed in reverse order, so operations_ goes first and the session outlasts it.
  engine::Session session_;
  Operations operations_;
};

// Routes one method to the service, which every handler keeps alive.
template <typename Request, typename Response>
void Route(plugin::h2::MethodTable& methods, const std::shared_ptr<ProviderService>& service,
           const char* name,
           GrpcStatus (ProviderService::*method)(ServerCall*, const Request*, Response*)) {
  // Request and Response are deduced from the method pointer, so a handler cannot be paired with
  // the wrong message types. The name is not checked that way: it must match the service
  // definition exactly, as "GetMetadata" becomes "/tfplugin6.Provider/GetMetadata".
  plugin::h2::AddTypedUnary<Request, Response>(
      methods, std::string("/tfplugin6.Provider/") + name,
      [service, method](ServerCall& call, const Request& request, Response* response) {
        return ((*service).*method)(&call, &request, response);
      });
}

}  // namespace

void AddProviderService(framework::ProviderFactory factory, plugin::h2::MethodTable& methods) {
  // The factory runs once, so all handlers share one provider and one session. The local pointer
  // goes away on return; the copies captured by the handlers keep the service alive as long as the
  // table holds them.
  auto service = std::make_shared<ProviderService>(factory());
  using P = ProviderService;
  // A new method of the service needs a line here too; defining it in the class alone does not
  // make it reachable.
  Route(methods, service, "GetMetadata", &P::GetMetadata);
  Route(methods, service, "GetProviderSchema", &P::GetProviderSchema);
  Route(methods, service, "GetResourceIdentitySchemas", &P::GetResourceIdentitySchemas);
  Route(methods, service, "GetFunctions", &P::GetFunctions);
  Route(methods, service, "ValidateProviderConfig", &P::ValidateProviderConfig);
  Route(methods, service, "ValidateResourceConfig", &P::ValidateResourceConfig);
  Route(methods, service, "ValidateDataResourceConfig", &P::ValidateDataResourceConfig);
  Route(methods, service, "UpgradeResourceState", &P::UpgradeResourceState);
  Route(methods, service, "ConfigureProvider", &P::ConfigureProvider);
  Route(methods, service, "ReadResource", &P::ReadResource);
  Route(methods, service, "PlanResourceChange", &P::PlanResourceChange);
  Route(methods, service, "ApplyResourceChange", &P::ApplyResourceChange);
  Route(methods, service, "ImportResourceState", &P::ImportResourceState);
  Route(methods, service, "ReadDataSource", &P::ReadDataSource);
  Route(methods, service, "StopProvider", &P::StopProvider);
}

}  // namespace tfplugin::proto6server
