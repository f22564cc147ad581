/*
 * Translates between framework values and tfplugin6 messages in both directions. The ToProto
 * overloads fill a message the caller owns: diagnostics use the path overload for their attribute,
 * and schemas go through a recursive helper for each attribute. DecodeDynamic and EncodeDynamic
 * carry values across and report failures through the caller's Diagnostics as well as their return
 * value. No state is kept between calls.
 */
#include "proto6server/proto_convert.h"

#include <utility>

#include "base/utf8.h"
#include "framework/internal/json_state.h"
#include "framework/internal/msgpack.h"

// Protocol string fields must hold valid UTF-8: Terraform cannot read a message that breaks this,
// and a diagnostic or path may quote request bytes (a type name, a msgpack string) that do; so
// every such string passes base::ToValidUtf8 on its way out.
namespace tfplugin::proto6server {

using framework::AttributeSpec;
using framework::CompiledSchema;
using framework::DecodeJSON;
using framework::DecodeMsgpack;
using framework::Diagnostics;
using framework::EncodeMsgpack;
using framework::Path;
using framework::Severity;
using framework::Type;
using framework::Value;

void ToProto(const Path& path, tfplugin6::AttributePath* out) {
  for (const auto& step : path.steps()) {
    auto* s = out->add_steps();
    if (const auto* a = std::get_if<Path::AttributeName>(&step)) {
      s->set_attribute_name(base::ToValidUtf8(a->name));
    } else {
      // Path steps are expected to be either a name or an integer index; with a third kind in the
      // variant, std::get would throw here.
      s->set_element_key_int(std::get<Path::ElementKeyInt>(step).index);
    }
  }
}

void ToProto(const Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  for (const auto& d : diags) {
    auto* p = out->Add();
    // Whatever is not an error goes out as a warning.
    p->set_severity(d.severity == Severity::kError ? tfplugin6::Diagnostic::ERROR
                                                   : tfplugin6::Diagnostic::WARNING);
    p->set_summary(base::ToValidUtf8(d.summary));
    p->set_detail(base::ToValidUtf8(d.detail));
    // An absent or empty path leaves the field unset, so the diagnostic points at no attribute.
    if (d.attribute && !d.attribute->empty()) ToProto(*d.attribute, p->mutable_attribute());
  }
}

namespace {
void AttributeToProto(const AttributeSpec& attr_spec, tfplugin6::Schema::Attribute* out) {
  out->set_name(attr_spec.name);
  // An attribute carries either a nested type or a plain type, never both. Nested attributes come
  // back through this function, so lists can nest to any depth.
  if (attr_spec.list_nested) {
    auto* nested = out->mutable_nested_type();
    nested->set_nesting(tfplugin6::Schema::Object::LIST);
    for (const auto& n : attr_spec.nested) AttributeToProto(n, nested->add_attributes());
  } else {
    out->set_type(attr_spec.type.ToJSON());
  }
  out->set_description(attr_spec.description);
  out->set_description_kind(attr_spec.description_is_markdown ? tfplugin6::MARKDOWN
                                                              : tfplugin6::PLAIN);
  out->set_required(attr_spec.required);
  out->set_optional(attr_spec.optional);
  out->set_computed(attr_spec.computed);
  out->set_sensitive(attr_spec.sensitive);
}
}  // namespace

void ToProto(const CompiledSchema& schema, tfplugin6::Schema* out) {
  out->set_version(schema.version);
  auto* block = out->mutable_block();
  block->set_description(schema.description);
  block->set_description_kind(schema.description_is_markdown ? tfplugin6::MARKDOWN
                                                             : tfplugin6::PLAIN);
  for (const auto& a : schema.attributes) AttributeToProto(a, block->add_attributes());
}

// Both encodings empty means null.
std::optional<Value> DecodeDynamic(const tfplugin6::DynamicValue& dv, const Type& type,
                                   Diagnostics& diags) {
  // Msgpack wins when both encodings are filled. A null value is an engaged optional, so callers
  // can tell it from nullopt, which means decoding failed.
  if (!dv.msgpack().empty()) return DecodeMsgpack(dv.msgpack(), type, diags);
  if (!dv.json().empty()) return DecodeJSON(dv.json(), type, diags);
  return Value::Null();
}

// Answers are always msgpack: JSON cannot carry unknown values.
bool EncodeDynamic(const Value& v, const Type& type, tfplugin6::DynamicValue* out,
                   Diagnostics& diags) {
  auto bytes = EncodeMsgpack(v, type, diags);
  // On failure `out` is left as it was.
  if (!bytes) return false;
  out->set_msgpack(std::move(*bytes));
  return true;
}

}  // namespace tfplugin::proto6server
