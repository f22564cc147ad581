// Conversions from the framework's diagnostics, paths and schemas to tfplugin6 messages.
#pragma once

#include <google/protobuf/repeated_ptr_field.h>

#include "framework/diagnostics.h"
#include "framework/schema.h"
#include "tfplugin6.pb.h"

namespace tfplugin::framework {

void ToProto(const Path& path, tfplugin6::AttributePath* out);
void ToProto(const Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out);
// The schema as GetProviderSchema sends it: attributes in declaration order, the Markdown
// description with kind MARKDOWN (a plain one with kind PLAIN), nested lists as nested types.
void ToProto(const CompiledSchema& schema, tfplugin6::Schema* out);

Path FromProto(const tfplugin6::AttributePath& path);

}  // namespace tfplugin::framework
