#include "framework/proto_convert.h"

#include <utility>

#include "framework/json_state.h"
#include "framework/msgpack.h"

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
    } else {
      s->set_element_key_int(std::get<Path::ElementKeyInt>(step).index);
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
void AttributeToProto(const AttributeSpec& attr_spec, tfplugin6::Schema::Attribute* out) {
  out->set_name(attr_spec.name);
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
  if (!dv.msgpack().empty()) return DecodeMsgpack(dv.msgpack(), type, diags);
  if (!dv.json().empty()) return DecodeJSON(dv.json(), type, diags);
  return Value::Null();
}

// Answers are always msgpack: JSON cannot carry unknown values.
bool EncodeDynamic(const Value& v, const Type& type, tfplugin6::DynamicValue* out,
                   Diagnostics& diags) {
  auto bytes = EncodeMsgpack(v, type, diags);
  if (!bytes) return false;
  out->set_msgpack(std::move(*bytes));
  return true;
}

}  // namespace tfplugin::framework
