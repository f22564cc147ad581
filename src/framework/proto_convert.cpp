#include "framework/proto_convert.h"

namespace tfplugin::framework {

namespace {

// `s` with every byte that does not start a valid UTF-8 sequence replaced by U+FFFD. Protocol
// string fields must hold valid UTF-8: Terraform cannot read a message that breaks this, and a
// diagnostic or path may quote request bytes (a type name, a msgpack string) that do.
std::string ValidUTF8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool valid = need > 0;
    for (size_t k = 1; valid && k <= need; ++k) {
      if (i + k >= s.size()) {
        valid = false;
        break;
      }
      const unsigned char ck = static_cast<unsigned char>(s[i + k]);
      if (ck < (k == 1 ? lo : 0x80) || ck > (k == 1 ? hi : 0xBF)) valid = false;
    }
    if (valid) {
      out.append(s, i, need + 1);
      i += need + 1;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

void ToProto(const Path& path, tfplugin6::AttributePath* out) {
  for (const auto& step : path.steps()) {
    auto* s = out->add_steps();
    if (const auto* a = std::get_if<Path::AttributeName>(&step)) {
      s->set_attribute_name(ValidUTF8(a->name));
    } else if (const auto* i = std::get_if<Path::ElementKeyInt>(&step)) {
      s->set_element_key_int(i->index);
    } else {
      s->set_element_key_string(ValidUTF8(std::get<Path::ElementKeyString>(step).key));
    }
  }
}

void ToProto(const Diagnostics& diags,
             google::protobuf::RepeatedPtrField<tfplugin6::Diagnostic>* out) {
  for (const auto& d : diags) {
    auto* p = out->Add();
    p->set_severity(d.severity == Severity::kError ? tfplugin6::Diagnostic::ERROR
                                                   : tfplugin6::Diagnostic::WARNING);
    p->set_summary(ValidUTF8(d.summary));
    p->set_detail(ValidUTF8(d.detail));
    if (d.attribute && !d.attribute->empty()) ToProto(*d.attribute, p->mutable_attribute());
  }
}

namespace {
void AttributeToProto(const AttributeSpec& attrSpec, tfplugin6::Schema::Attribute* out) {
  out->set_name(attrSpec.name);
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
        p = p.AtName(s.attribute_name());
        break;
      case tfplugin6::AttributePath::Step::kElementKeyInt:
        p = p.AtListIndex(s.element_key_int());
        break;
      case tfplugin6::AttributePath::Step::kElementKeyString:
        p = p.AtMapKey(s.element_key_string());
        break;
      default:
        break;
    }
  }
  return p;
}

}  // namespace tfplugin::framework
