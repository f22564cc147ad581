#include "docgen.h"

#include <algorithm>
#include <memory>
#include <sstream>

#include "framework/schema.h"

namespace tidewarden::docgen {

namespace fw = tfplugin::framework;

namespace {

std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The schema as the protocol service serves it: the type's own Schema, compiled.
template <typename Schemaful>
std::optional<fw::CompiledSchema> CompiledOf(Schemaful& s, const std::string& what,
                                             std::string& error) {
  fw::SchemaResponse resp;
  s.Schema(fw::SchemaRequest{}, resp);
  fw::Diagnostics diags = resp.diagnostics;
  fw::CompiledSchema compiled = fw::Compile(resp.schema, diags);
  if (diags.HasError()) {
    error = what + ": " + diags.String();
    return std::nullopt;
  }
  return compiled;
}

std::string TypeLabel(const fw::AttributeSpec& a) {
  if (a.list_nested) return "Attributes List";
  switch (a.type.kind()) {
    case fw::Type::Kind::kString:
      return "String";
    case fw::Type::Kind::kNumber:
      return "Number";
    case fw::Type::Kind::kBool:
      return "Boolean";
    case fw::Type::Kind::kList:
      return "List of " + a.type.element().FriendlyName();
    case fw::Type::Kind::kObject:
      return "Object";
  }
  return "Unknown";
}

std::string DefaultText(const fw::Value& v) {
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  if (v.IsNumber()) return std::to_string(v.AsNumber());
  if (v.IsString()) return v.AsString();
  return v.DebugString();
}

// Sentence-joins the parts of an attribute's line that follow its type.
void AppendSentence(std::string& line, const std::string& sentence) {
  if (sentence.empty()) return;
  if (!line.empty()) line += ' ';
  line += sentence;
}

std::string Anchor(const std::string& prefix) { return "nestedatt--" + prefix; }

enum class Group { kRequired, kOptional, kReadOnly };

Group GroupOf(const fw::AttributeSpec& a) {
  if (a.required) return Group::kRequired;
  if (a.optional) return Group::kOptional;
  return Group::kReadOnly;
}

const char* GroupTitle(Group g) {
  switch (g) {
    case Group::kRequired:
      return "Required";
    case Group::kOptional:
      return "Optional";
    case Group::kReadOnly:
      return "Read-Only";
  }
  return "";
}

struct NestedSection {
  std::string anchor_path;  // "zones", "zones--element"
  std::string title;        // the attribute's name
  const std::vector<fw::AttributeSpec>* attributes;
};

std::string AttributeLine(const fw::AttributeSpec& a, const std::string& anchor_path) {
  std::string flags = TypeLabel(a);
  if (a.sensitive) flags += ", Sensitive";
  std::string text;
  AppendSentence(text, TrimTrailingNewlines(a.description));
  if (a.default_value) AppendSentence(text, "Defaults to `" + DefaultText(*a.default_value) + "`.");
  if (a.list_nested) {
    AppendSentence(text, "(see [below for nested schema](#" + Anchor(anchor_path) + "))");
  }
  std::string line = "- `" + a.name + "` (" + flags + ")";
  if (!text.empty()) line += " " + text;
  return line + "\n";
}

std::vector<const fw::AttributeSpec*> Sorted(const std::vector<fw::AttributeSpec>& attrs) {
  std::vector<const fw::AttributeSpec*> out;
  for (const auto& a : attrs) out.push_back(&a);
  std::sort(out.begin(), out.end(), [](const auto* x, const auto* y) { return x->name < y->name; });
  return out;
}

// Writes the groups of one attribute list: "### Read-Only" headings at the top level, plain
// "Read-Only:" lines inside a nested schema. Collects the nested sections to write after.
void WriteGroups(std::ostringstream& out, const std::vector<fw::AttributeSpec>& attrs,
                 const std::string& parent_anchor, bool top_level,
                 std::vector<NestedSection>& nested) {
  for (Group g : {Group::kRequired, Group::kOptional, Group::kReadOnly}) {
    std::string lines;
    for (const auto* a : Sorted(attrs)) {
      if (GroupOf(*a) != g) continue;
      std::string anchor_path = parent_anchor.empty() ? a->name : parent_anchor + "--" + a->name;
      lines += AttributeLine(*a, anchor_path);
      if (a->list_nested) nested.push_back({anchor_path, a->name, &a->nested});
    }
    if (lines.empty()) continue;
    if (top_level) {
      out << "### " << GroupTitle(g) << "\n\n";
    } else {
      out << GroupTitle(g) << ":\n\n";
    }
    out << lines << "\n";
  }
}

void WriteSchema(std::ostringstream& out, const fw::CompiledSchema& schema) {
  out << "## Schema\n\n";
  std::vector<NestedSection> nested;
  WriteGroups(out, schema.attributes, "", true, nested);
  // Breadth-first, in the order the parents were written.
  for (size_t i = 0; i < nested.size(); ++i) {
    NestedSection section = nested[i];
    out << "<a id=\"" << Anchor(section.anchor_path) << "\"></a>\n";
    out << "### Nested Schema for `" << section.title << "`\n\n";
    WriteGroups(out, *section.attributes, section.anchor_path, false, nested);
  }
}

void WriteFrontMatter(std::ostringstream& out, const std::string& title,
                      const std::string& description) {
  out << "---\n";
  out << "page_title: \"" << title << "\"\n";
  out << "subcategory: \"\"\n";
  out << "description: |-\n";
  std::istringstream lines(TrimTrailingNewlines(description));
  std::string line;
  while (std::getline(lines, line)) out << (line.empty() ? "" : "  " + line) << "\n";
  out << "---\n\n";
  out << "<!-- Generated by tw-docgen from the provider's schema and examples/. Edit those and "
         "run `make docs`; edits here are lost. -->\n\n";
}

void WriteExample(std::ostringstream& out, const std::string& language, const std::string& code) {
  out << "```" << language << "\n" << TrimTrailingNewlines(code) << "\n```\n\n";
}

std::string ShortName(const std::string& type_name, const std::string& provider_name) {
  const std::string prefix = provider_name + "_";
  if (type_name.rfind(prefix, 0) == 0) return type_name.substr(prefix.size());
  return type_name;
}

struct Renderer {
  const ExampleReader& examples;
  std::string error;

  std::optional<std::string> Need(const std::string& path) {
    auto text = examples(path);
    if (!text && error.empty()) error = "missing example examples/" + path;
    return text;
  }
};

}  // namespace

Result Generate(fw::Provider& provider, const ExampleReader& examples) {
  Result result;
  Renderer r{examples, {}};

  fw::ProviderMetadataResponse meta;
  provider.Metadata(fw::ProviderMetadataRequest{}, meta);
  const std::string& name = meta.type_name;

  auto provider_schema = CompiledOf(provider, "provider schema", result.error);
  if (!provider_schema) return result;
  {
    auto example = r.Need("provider/provider.tf");
    if (!example) return {{}, r.error};
    std::ostringstream out;
    WriteFrontMatter(out, name + " Provider", provider_schema->description);
    out << "# " << name << " Provider\n\n";
    out << TrimTrailingNewlines(provider_schema->description) << "\n\n";
    out << "## Example Usage\n\n";
    WriteExample(out, "terraform", *example);
    WriteSchema(out, *provider_schema);
    result.pages.push_back({"index.md", TrimTrailingNewlines(out.str()) + "\n"});
  }

  for (const auto& factory : provider.Resources()) {
    std::unique_ptr<fw::Resource> resource = factory ? factory() : nullptr;
    if (!resource) return {{}, "a resource factory made no resource"};
    fw::MetadataResponse m;
    resource->Metadata(fw::MetadataRequest{name}, m);
    auto schema = CompiledOf(*resource, "resource " + m.type_name, result.error);
    if (!schema) return result;
    const std::string dir = "resources/" + m.type_name + "/";
    auto example = r.Need(dir + "resource.tf");
    if (!example) return {{}, r.error};

    const bool importable = dynamic_cast<fw::ResourceWithImportState*>(resource.get()) != nullptr;
    auto import_sh = examples(dir + "import.sh");
    auto import_block = examples(dir + "import-by-string-id.tf");
    if (importable && (!import_sh || !import_block)) {
      return {{},
              m.type_name + " supports import: examples/" + dir +
                  "import.sh and import-by-string-id.tf are both needed"};
    }
    if (!importable && (import_sh || import_block)) {
      return {
          {},
          m.type_name + " does not support import, yet examples/" + dir + " holds import examples"};
    }

    std::ostringstream out;
    WriteFrontMatter(out, m.type_name + " Resource - " + name, schema->description);
    out << "# " << m.type_name << " (Resource)\n\n";
    out << TrimTrailingNewlines(schema->description) << "\n\n";
    out << "## Example Usage\n\n";
    WriteExample(out, "terraform", *example);
    WriteSchema(out, *schema);
    if (importable) {
      out << "## Import\n\n";
      out << "An existing " << m.type_name
          << " is imported by its `id`. From Terraform 1.5 on, with an `import` block:\n\n";
      WriteExample(out, "terraform", *import_block);
      out << "Or with the `terraform import` command:\n\n";
      WriteExample(out, "shell", *import_sh);
    }
    result.pages.push_back({"resources/" + ShortName(m.type_name, name) + ".md",
                            TrimTrailingNewlines(out.str()) + "\n"});
  }

  for (const auto& factory : provider.DataSources()) {
    std::unique_ptr<fw::DataSource> source = factory ? factory() : nullptr;
    if (!source) return {{}, "a data source factory made no data source"};
    fw::MetadataResponse m;
    source->Metadata(fw::MetadataRequest{name}, m);
    auto schema = CompiledOf(*source, "data source " + m.type_name, result.error);
    if (!schema) return result;
    auto example = r.Need("data-sources/" + m.type_name + "/data-source.tf");
    if (!example) return {{}, r.error};

    std::ostringstream out;
    WriteFrontMatter(out, m.type_name + " Data Source - " + name, schema->description);
    out << "# " << m.type_name << " (Data Source)\n\n";
    out << TrimTrailingNewlines(schema->description) << "\n\n";
    out << "## Example Usage\n\n";
    WriteExample(out, "terraform", *example);
    WriteSchema(out, *schema);
    result.pages.push_back({"data-sources/" + ShortName(m.type_name, name) + ".md",
                            TrimTrailingNewlines(out.str()) + "\n"});
  }
  return result;
}

}  // namespace tidewarden::docgen
