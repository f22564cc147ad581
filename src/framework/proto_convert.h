// Conversions between the framework's values, diagnostics, paths and schemas and tfplugin6
// messages: the protocol service's side of the framework, and the only one that knows protobuf.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include <optional>

#include "framework/diagnostics.h"
#include "framework/schema.h"
#include "framework/value.h"
#include "tfplugin6.pb.h"

namespace tfplugin::framework {

void ToProto(const Path& path, tfplugin6::AttributePath* out);
void ToProto(const Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);
// The schema as GetProviderSchema sends it: attributes in declaration order, the Markdown
// description with kind MARKDOWN (a plain one with kind PLAIN), nested lists as nested types.
void ToProto(const CompiledSchema& schema, tfplugin6::Schema* out);

// A DynamicValue of `type` as a value; nullopt (with diagnostics) when it does not decode.
std::optional<Value> DecodeDynamic(const tfplugin6::DynamicValue& dv, const Type& type,
                                   Diagnostics& diags);
// `v` as a DynamicValue; false (with diagnostics) when it does not fit `type`.
bool EncodeDynamic(const Value& v, const Type& type, tfplugin6::DynamicValue* out,
                   Diagnostics& diags);

}  // namespace tfplugin::framework
