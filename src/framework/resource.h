// Managed resources: the interface a resource type implements, and what each operation gets
// and gives back. The platform makes a fresh instance per operation with the type's factory,
// runs Configure with the provider data, then the operation; an instance is used by one thread.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "framework/diagnostics.h"
#include "framework/model.h"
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
struct CreateResponse {
  State state{};
  Diagnostics diagnostics{};
};

struct ReadRequest {
  State state{};
};
// `state` starts as the request's state; Read refreshes it or calls RemoveResource.
struct ReadResponse {
  State state{};
  Diagnostics diagnostics{};
};

struct UpdateRequest {
  Config config{};
  Plan plan{};
  State state;  // prior state
};
// `state` starts as the prior state; errors without a new state keep the prior one.
struct UpdateResponse {
  State state{};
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
struct ImportStateResponse {
  State state{};
  Diagnostics diagnostics{};
};

// A managed resource type. `ctx` is stopped when Terraform cancels the operation (StopProvider
// or the call's own cancellation); pass it to every HTTP exchange.
class Resource {
 public:
  virtual ~Resource() = default;

  virtual void Metadata(const MetadataRequest& req, MetadataResponse& resp) = 0;
  virtual void Schema(const SchemaRequest& req, SchemaResponse& resp) = 0;
  // Runs before every operation (validation included, when provider data may be empty).
  virtual void Configure(const ConfigureRequest& /*req*/, ConfigureResponse& /*resp*/) {}

  virtual void Create(std::stop_token ctx, const CreateRequest& req, CreateResponse& resp) = 0;
  virtual void Read(std::stop_token ctx, const ReadRequest& req, ReadResponse& resp) = 0;
  virtual void Update(std::stop_token ctx, const UpdateRequest& req, UpdateResponse& resp) = 0;
  virtual void Delete(std::stop_token ctx, const DeleteRequest& req, DeleteResponse& resp) = 0;
};

// Implemented (besides Resource) by resource types that support `terraform import`. Types
// without it answer an import with "Resource Import Not Implemented".
class ResourceWithImportState {
 public:
  virtual ~ResourceWithImportState() = default;
  virtual void ImportState(std::stop_token ctx, const ImportStateRequest& req,
                           ImportStateResponse& resp) = 0;
};

// Import by id: writes the import id into the attribute at `path` (usually "id") of an
// otherwise null state. Terraform then reads the resource to fill in the rest.
void ImportStatePassthroughID(const Path& path, const ImportStateRequest& req,
                              ImportStateResponse& resp);

using ResourceFactory = std::function<std::unique_ptr<Resource>()>;

}  // namespace tfplugin::framework
