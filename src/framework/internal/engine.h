// The framework's rules for every operation Terraform asks of a provider, as plain functions on
// framework values: validation (read-only and required attributes), state upgrade, configure,
// plan, apply (with its checks on what the provider answered), read, import. The protocol
// service only decodes a request, calls one of these and encodes the answer, so another
// transport needs nothing from here changed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "framework/diagnostics.h"
#include "framework/internal/catalogue.h"
#include "framework/internal/planning.h"
#include "framework/private_state.h"
#include "framework/provider_interface.h"
#include "framework/value.h"

namespace tfplugin::framework::engine {

// Runs `fn`; an exception escaping the provider becomes an "Unexpected Provider Error"
// diagnostic, so that Terraform hears of it as a diagnostic rather than a broken call.
void Guard(Diagnostics& diags, const std::function<void()>& fn);

// The provider served by one process and what it keeps between calls: the catalogue, built on
// first need (Terraform may skip GetProviderSchema in a process, so any call must be able to
// build it), and the provider data of the latest Configure. Safe for concurrent calls; holds
// no lock around calls into the provider.
class Session {
 public:
  explicit Session(std::unique_ptr<Provider> provider);

  const Catalogue& catalogue();

  // Runs the provider's Configure. `config` is nullopt when the request's configuration could
  // not be decoded. On success the provider data it hands over replaces the earlier; on any
  // error no provider data is handed out afterwards.
  void Configure(std::stop_token stop, const std::string& terraform_version,
                 const std::optional<Value>& config, Diagnostics& diags);

  ProviderData resource_data() const;
  ProviderData data_source_data() const;

 private:
  void SetProviderData(ProviderData resource, ProviderData data_source);

  const std::unique_ptr<Provider> provider_;
  std::once_flag catalogue_once_;
  Catalogue catalogue_;  // written once under catalogue_once_, read-only afterwards

  mutable std::mutex data_mu_;  // guards the two below (never held across calls)
  ProviderData resource_data_;
  ProviderData data_source_data_;
};

// Validation refuses a value for a computed-only attribute and a null for a required one, and
// runs the attributes' validators on every known value. Resource and data source instances are
// then configured (with `data`, possibly empty) and run their whole-configuration check, if
// they have one.
void ValidateProviderConfig(const CompiledSchema& schema, const Value& config, Diagnostics& diags);
void ValidateResourceConfig(const ResourceType& type, const ProviderData& data, const Value& config,
                            Diagnostics& diags);
void ValidateDataSourceConfig(const DataSourceType& type, const ProviderData& data,
                              const Value& config, Diagnostics& diags);

// A resource's state as Terraform saved it: JSON, or (refused) the flatmap form of very old
// Terraform versions. Both empty means no state.
struct SavedState {
  std::string json;
  bool flatmap = false;
};
// The saved state in the current schema; nullopt on error. A state of the current version is
// read as it is; one of an older version for which the resource (configured with `data`)
// declares an upgrader is read with the upgrader's prior schema, upgraded, and checked against
// the current type; any other version is refused.
std::optional<Value> UpgradeResourceState(const ResourceType& type, const ProviderData& data,
                                          int64_t version, const SavedState& saved,
                                          Diagnostics& diags);

// The refreshed state (null when the resource is gone); nullopt when there is none to send.
// `private_state` holds the object's private data on the way in and what the read leaves of it
// on the way out.
std::optional<Value> ReadResource(const ResourceType& type, const ProviderData& data,
                                  std::stop_token stop, const Value& current,
                                  PrivateState& private_state, Diagnostics& diags);

// The plan modifiers see `prior_private`; the planned private data is the prior one unchanged.
PlanResult PlanResourceChange(const ResourceType& type, const Value& prior, const Value& proposed,
                              const Value& config, const PrivateState& prior_private);

struct ApplyResult {
  std::optional<Value> new_state;  // nullopt: none to send
  // The object's private data after the apply: what a create or update left, else the planned.
  PrivateState private_state;
};
// Create (prior null), delete (planned null) or update, with the framework's checks on the
// provider's answer.
ApplyResult ApplyResourceChange(const ResourceType& type, const ProviderData& data,
                                std::stop_token stop, const Value& prior, const Value& planned,
                                const Value& config, const PrivateState& planned_private,
                                Diagnostics& diags);

// The imported state, and in `private_state` the private data the import set; nullopt on
// error. An empty id is refused before the resource sees it.
std::optional<Value> ImportResourceState(const ResourceType& type, const ProviderData& data,
                                         std::stop_token stop, const std::string& id,
                                         PrivateState& private_state, Diagnostics& diags);

// The data source's state; nullopt on error (a failed read writes no state).
std::optional<Value> ReadDataSource(const DataSourceType& type, const ProviderData& data,
                                    std::stop_token stop, const Value& config, Diagnostics& diags);

}  // namespace tfplugin::framework::engine
