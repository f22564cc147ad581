// Managed resources: the interface a resource type implements, and what each operation gets
// and gives back. The platform makes a fresh instance per operation with the type's factory,
// runs Configure with the provider data, then the operation; an instance is used by one thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/diagnostics.h"
#include "framework/model.h"
#include "framework/private_state.h"
#include "framework/schema.h"

namespace tfplugin::framework {

// The provider data handed over by the provider's Configure: empty while no Configure has
// succeeded in this process.
using ProviderData = std::any;

// The name of the provider data's type, for messages ("nothing" when empty).
std::string ProviderDataTypeName(const ProviderData& data);

struct MetadataRequest {
  std::string provider_type_name{};
};
struct MetadataResponse {
  std::string type_name{};
};

struct SchemaRequest {};
struct SchemaResponse {
  Schema schema{};
  Diagnostics diagnostics{};
};

// The configure step of a resource or data source instance.
struct ConfigureRequest {
  ProviderData provider_data{};
};
struct ConfigureResponse {
  Diagnostics diagnostics{};
};

struct CreateRequest {
  Config config{};
  Plan plan{};
};
// `state` starts null; Create sets it. Errors with a state set save that state (tainted).
// `private_state` starts empty: a new object has none of a replaced object's private data.
struct CreateResponse {
  State state{};
  PrivateState private_state{};
  Diagnostics diagnostics{};
};

struct ReadRequest {
  State state{};
  PrivateState private_state{};
};
// `state` starts as the request's state; Read refreshes it or calls RemoveResource.
// `private_state` starts as the request's.
struct ReadResponse {
  State state{};
  PrivateState private_state{};
  Diagnostics diagnostics{};
};

struct UpdateRequest {
  Config config{};
  Plan plan{};
  State state;                   // prior state
  PrivateState private_state{};  // as planned (the prior object's)
};
// `state` starts as the prior state; errors without a new state keep the prior one.
// `private_state` starts as the request's.
struct UpdateResponse {
  State state{};
  PrivateState private_state{};
  Diagnostics diagnostics{};
};

struct DeleteRequest {
  State state{};
};
// On success the platform makes the state null; on error the prior state stays.
struct DeleteResponse {
  State state{};
  Diagnostics diagnostics{};
};

struct ImportStateRequest {
  std::string id{};
};
// `state` starts as an object of null attributes; see ImportStatePassthroughID.
// `private_state` starts empty; what the import sets reaches the read that follows it.
struct ImportStateResponse {
  State state{};
  PrivateState private_state{};
  Diagnostics diagnostics{};
};

// A whole-configuration check: rules that tie attributes together (one of two set, a range
// given by two attributes). `config` may hold unknown values, which may become anything.
struct ValidateConfigRequest {
  Config config{};
};
struct ValidateConfigResponse {
  Diagnostics diagnostics{};
};

// A managed resource type. `stop` is requested when Terraform cancels the operation (StopProvider
// or the call's own cancellation); pass it to every HTTP exchange.
class Resource {
 public:
  virtual ~Resource() = default;

  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  // Runs before every operation (validation included, when provider data may be empty).
  virtual void Configure(const ConfigureRequest& /*req*/, ConfigureResponse& /*resp*/) {}

  virtual void Create(std::stop_token stop, const CreateRequest& req, CreateResponse& resp) = 0;
  virtual void Read(std::stop_token stop, const ReadRequest& req, ReadResponse& resp) = 0;
  virtual void Update(std::stop_token stop, const UpdateRequest& req, UpdateResponse& resp) = 0;
  virtual void Delete(std::stop_token stop, const DeleteRequest& req, DeleteResponse& resp) = 0;
};

// Implemented (besides Resource) by resource types that support `terraform import`. Types
// without it answer an import with "Resource Import Not Implemented".
class ResourceWithImportState {
 public:
  virtual ~ResourceWithImportState() = default;
  // Never called with an empty id: the platform refuses that itself, with ImportIDForm.
  virtual void ImportState(std::stop_token stop, const ImportStateRequest& req,
                           ImportStateResponse& resp) = 0;
  // What an import id of this type looks like, as a sentence for users ("A project is imported
  // by its id, ..."). Part of the error that refuses an empty id.
  virtual std::string ImportIDForm() const {
    return "Give the id of the existing object, as the resource's documentation describes it.";
  }
};

// What a state upgrader gets: the saved state of one prior schema version.
struct UpgradeStateRequest {
  // The saved state decoded with the upgrader's prior schema; nullopt when the upgrader
  // declares none.
  std::optional<State> state{};
  // The saved state as Terraform stored it (JSON), always given: the only form there is when
  // the upgrader declares no prior schema.
  std::string raw_state_json{};
};
// `state` starts null, in the current schema; the upgrader sets it to the upgraded object,
// which must fit the current schema and hold no unknown value.
struct UpgradeStateResponse {
  State state{};
  Diagnostics diagnostics{};
};

// Turns the state of one prior schema version straight into the current version's (version 0
// to 2 is one upgrader, not two). Without `prior_schema` the upgrader reads the raw JSON
// itself, for a prior state whose shape no schema of the framework describes.
struct StateUpgrader {
  std::optional<Schema> prior_schema{};
  std::function<void(const UpgradeStateRequest& req, UpgradeStateResponse& resp)> upgrade{};
};

// Implemented (besides Resource) by resource types whose schema version moved past 0. A state
// saved with the current version needs no upgrader; one saved with a version that has none
// here (or a newer one) is refused with "Unable to Upgrade Resource State".
class ResourceWithUpgradeState {
 public:
  virtual ~ResourceWithUpgradeState() = default;
  // The upgraders by the prior version they read. Called on the configured instance, once
  // per upgrade of an older state.
  virtual std::map<int64_t, StateUpgrader> UpgradeState() = 0;
};

// Implemented (besides Resource) by resource types with a whole-configuration check. Runs at
// validation, after the attributes' own validators, on the configured instance.
class ResourceWithValidateConfig {
 public:
  virtual ~ResourceWithValidateConfig() = default;
  virtual void ValidateConfig(const ValidateConfigRequest& req, ValidateConfigResponse& resp) = 0;
};

// Import by id: writes the import id into the attribute at `path` (usually "id") of an
// otherwise null state. Terraform then reads the resource to fill in the rest.
void ImportStatePassthroughID(const Path& path, const ImportStateRequest& req,
                              ImportStateResponse& resp);

using ResourceFactory = std::function<std::unique_ptr<Resource>()>;

}  // namespace tfplugin::framework
