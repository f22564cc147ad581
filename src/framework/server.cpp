#include "framework/server.h"

#include "tfplugin6.grpc.pb.h"

namespace tfplugin::framework {

namespace {
class ProviderService final : public tfplugin6::Provider::Service {
 public:
  explicit ProviderService(std::unique_ptr<Provider> provider) : provider_(std::move(provider)) {}

 private:
  std::unique_ptr<Provider> provider_;
};
}  // namespace

std::unique_ptr<grpc::Service> NewProviderService(ProviderFactory factory) {
  return std::make_unique<ProviderService>(factory());
}

}  // namespace tfplugin::framework
