// The value types the decoder targets read against: the provider's own schema types, as
// Terraform's messages carry them, plus deeper shapes no schema of ours has yet.
#pragma once

#include <cstddef>
#include <vector>

#include "framework/schema.h"
#include "framework/value.h"
#include "provider/provider.h"

namespace tidewarden::fuzz {

inline const std::vector<tfplugin::framework::Type>& FuzzTypes() {
  namespace fw = tfplugin::framework;
  static const std::vector<fw::Type> types = [] {
    std::vector<fw::Type> out;
    auto add = [&out](const fw::Schema& schema) {
      fw::Diagnostics ignored;
      out.push_back(fw::Compile(schema, ignored).type);
    };
    auto schemaOf = [](auto& schemaful) {
      fw::SchemaResponse resp;
      schemaful.Schema(fw::SchemaRequest{}, resp);
      return resp.schema;
    };
    provider::tidewardenProvider p("fuzz");
    add(schemaOf(p));
    for (const auto& factory : p.Resources()) add(schemaOf(*factory()));
    for (const auto& factory : p.DataSources()) add(schemaOf(*factory()));
    out.push_back(fw::Type::String());
    out.push_back(fw::Type::Number());
    out.push_back(fw::Type::Bool());
    out.push_back(fw::Type::List(fw::Type::List(fw::Type::Number())));
    out.push_back(fw::Type::Object(
        {{"a", fw::Type::String()},
         {"b", fw::Type::List(fw::Type::Object(
                   {{"c", fw::Type::Bool()}, {"d", fw::Type::List(fw::Type::String())}}))}}));
    return out;
  }();
  return types;
}

// The type a selector byte names.
inline const tfplugin::framework::Type& FuzzType(unsigned char selector) {
  const auto& types = FuzzTypes();
  return types[selector % types.size()];
}

}  // namespace tidewarden::fuzz
