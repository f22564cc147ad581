/*
 * Copies paths, diagnostics and compiled schemas into tfplugin6 messages and reads paths back. The
 * diagnostics overload uses the path overload for its attribute, and the schema overload hands
 * each attribute to AttributeToProto, which recurses for nested lists. Steps, diagnostics and
 * attributes are appended, so a message that already holds some keeps them.
 */
#include "framework/proto_convert.h"

#include "base/utf8.h"

// Protocol string fields must hold valid UTF-8: Terraform cannot read a message that breaks this,
// and a diagnostic or path may quote request bytes (a type name, a msgpack string) that do; so
// every such string passes base::ToValidUtf8 on its way out.
namespace tfplugin::framework {

void ToProto(const Path& path, tfplugin6::AttributePath* out) {
  for (const auto& step : path.steps()) {
    auto* s = out->add_steps();
    if (const auto* a = std::get_if<Path::AttributeName>(&step)) {
      s->set_attribute_name(base::ToValidUtf8(a->name));
    } else if (const auto* i = std::get_if<Path::ElementKeyInt>(&step)) {
      s->set_element_key_int(i->index);
    } else {
      // std::get throws on any other alternative, so a new kind of step needs its own branch
      // above.
      s->set_element_key_string(base::ToValidUtf8(std::get<Path::ElementKeyString>(step).key));
    }
  }
}

void ToProto(const Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  for (const auto& d : diags) {
    auto* p = out->Add();
    p->set_severity(d.severity == Severity::kError ? tfplugin6::Diagnostic::ERROR
                                                   : tfplugin6::Diagnostic::WARNING);
    p->set_summary(base::ToValidUtf8(d.summary));
    p->set_detail(base::ToValidUtf8(d.detail));
    // Calling mutable_attribute() creates the submessage, so it is called only when there are
    // steps to write; otherwise the field stays unset.
    if (d.attribute && !d.attribute->empty()) ToProto(*d.attribute, p->mutable_attribute());
  }
}

namespace {
void AttributeToProto(const AttributeSpec& attrSpec, tfplugin6::Schema::Attribute* out) {
  out->set_name(attrSpec.name);
  // Either the nested type or the JSON type is filled, never both. The nested form carries each
  // inner attribute's description and flags, which the bare type does not hold.
  if (attrSpec.list_nested) {
    auto* nested = out->mutable_nested_type();
    nested->set_nesting(tfplugin6::Schema::Object::LIST);
    for (const auto& n : attrSpec.nested) AttributeToProto(n, nested->add_attributes());
  } else {
    out->set_type(attrSpec.type.ToJSON());
  }
  out->set_description(attrSpec.description);
  out->set_description_kind(attrSpec.description_is_markdown ? tfplugin6::MARKDOWN
                                                             : tfplugin6::PLAIN);
  out->set_required(attrSpec.required);
  out->set_optional(attrSpec.optional);
  out->set_computed(attrSpec.computed);
  out->set_sensitive(attrSpec.sensitive);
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

Path FromProto(const tfplugin6::AttributePath& path) {
  Path p;
  for (const auto& s : path.steps()) {
    switch (s.selector_case()) {
      case tfplugin6::AttributePath::Step::kAttributeName:
        // The At functions return the extended path, so the result is assigned back; this keeps
        // the steps in message order.
        p = p.AtName(s.attribute_name());
        break;
      case tfplugin6::AttributePath::Step::kElementKeyInt:
        p = p.AtListIndex(s.element_key_int());
        break;
      case tfplugin6::AttributePath::Step::kElementKeyString:
        p = p.AtMapKey(s.element_key_string());
        break;
      default:
        // A step with no selector set adds nothing: a name, an unset step and an index give a path
        // of two steps.
        break;
    }
  }
  return p;
}

}  // namespace tfplugin::framework
