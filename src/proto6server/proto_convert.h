// Conversions between the framework's values, diagnostics, paths and schemas and tfplugin6
// messages: the only place where framework values meet protobuf.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>

#include "framework/diagnostics.h"
#include "framework/schema.h"
#include "framework/value.h"
#include "tfplugin6.pb.h"

namespace tfplugin::proto6server {

void ToProto(const framework::Path& path, tfplugin6::AttributePath* out);
void ToProto(const framework::Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);
// The schema as GetProviderSchema sends it: attributes in declaration order, the Markdown
// description with kind MARKDOWN (a plain one with kind PLAIN), nested lists as nested types.
void ToProto(const framework::CompiledSchema& schema, tfplugin6::Schema* out);

// A DynamicValue of `type` as a value; nullopt (with diagnostics) when it does not decode.
std::optional<framework::Value> DecodeDynamic(const tfplugin6::DynamicValue& dv,
                                              const framework::Type& type,
                                              framework::Diagnostics& diags);
// `v` as a DynamicValue; false (with diagnostics) when it does not fit `type`.
bool EncodeDynamic(const framework::Value& v, const framework::Type& type,
                   tfplugin6::DynamicValue* out, framework::Diagnostics& diags);

}  // namespace tfplugin::proto6server
