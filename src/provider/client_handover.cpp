/*
 * Unpacks the shared API client from the framework's type-erased provider data and gives
 * operations one guard for a missing client. Neither function keeps state; both report problems
 * through the caller's diagnostics.
 */
#include "provider/client_handover.h"

#include <any>
#include <string>

namespace tidewarden::provider {

std::shared_ptr<api::Client> clientFrom(const tfplugin::framework::ProviderData& providerData,
                                        tfplugin::framework::Diagnostics& diags) {
  if (!providerData.has_value()) return nullptr;
  // The pointer form of any_cast yields null on a mismatch instead of throwing. It matches only
  // this exact shared_ptr type, so the provider must store precisely that.
  if (const auto* client = std::any_cast<std::shared_ptr<api::Client>>(&providerData)) {
    return *client;
  }
  diags.AddError("Internal error", "unexpected provider data type " +
                                       tfplugin::framework::ProviderDataTypeName(providerData));
  return nullptr;
}

bool requireClient(const std::shared_ptr<api::Client>& client, const char* summary,
                   tfplugin::framework::Diagnostics& diags, ClientUse use) {
  if (client) return true;
  diags.AddError(summary,
                 std::string("The provider has not been configured, so there is no API "
                             "client to ") +
                     (use == ClientUse::kRead ? "read with" : "call the tidewarden API with") +
                     ". This is a fault in the provider; please report it.");
  return false;
}

}  // namespace tidewarden::provider
