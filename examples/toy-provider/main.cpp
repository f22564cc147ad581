// terraform-provider-toy: the toy provider, served to Terraform.
#include "providerserver/provider_server.h"
#include "toy.h"

int main(int argc, char** argv) {
  return tfplugin::providerserver::ServeProvider(argc, argv, toy::New("0.1.0"),
                                                 {.address = "registry.terraform.io/demo/toy"});
}
