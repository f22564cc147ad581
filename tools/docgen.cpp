/*
 * Renders the Markdown pages of a provider, its resources and its data sources from their compiled
 * schemas. Generate walks the catalogue, fetches the examples through a callback and hands the
 * parts of each page to a Renderer. Render takes the page's template, or a default layout when
 * there is none, and splits off its definitions, which must be known before the schema section is
 * written because they supply its notes. It then fills the placeholders and appends the page to
 * the shared result. The first failure ends the run, and the caller gets its message without any
 * pages.
 */
#include "docgen.h"

#include <algorithm>
#include <map>
#include <sstream>

#include "framework/schema.h"

namespace tfplugin::docgen {

namespace fw = tfplugin::framework;

namespace {

constexpr char kDefaultReplacement[] = "Changing this replaces the resource.";
constexpr char kSensitiveNote[] = "Sensitive: Terraform hides its value in plan and apply output.";
constexpr char kReadOnlyNote[] = "Read-only: set by the provider.";

// Drops carriage returns as well, so text with either kind of line ending finishes the same way;
// trailing spaces and tabs stay.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string Trim(const std::string& s) {
  const char* space = " \t\r\n";
  const size_t first = s.find_first_not_of(space);
  if (first == std::string::npos) return "";
  // For " .Name " the first kept index is 1 and the last is 5, so the length is 5 - 1 + 1 = 5.
  return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::string TypeLabel(const fw::AttributeSpec& a) {
  // Tested before the kind, because a nested list has its own label and its own section further
  // down the page.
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

std::string DefaultSentence(const fw::Value& v) {
  // An empty pair of backquotes would show nothing readable, so this case is put into words.
  if (v.IsString() && v.AsString().empty()) return "Defaults to the empty string.";
  std::string text;
  if (v.IsBool()) {
    text = v.AsBool() ? "true" : "false";
  } else if (v.IsNumber()) {
    text = std::to_string(v.AsNumber());
  } else if (v.IsString()) {
    text = v.AsString();
  } else {
    text = v.DebugString();
  }
  return "Defaults to `" + text + "`.";
}

// Whether the attribute's plan modifiers, run in their order on an update that changes a known
// value, ask Terraform to replace the resource. Asking the modifiers themselves keeps the pages
// right for any modifier, not only the ones this file knows by name.
bool ForcesReplacement(const fw::AttributeSpec& a) {
  // Only string, number and bool attributes have sample values below; nested lists, plain lists
  // and objects report false.
  if (a.plan_modifiers.empty() || a.list_nested) return false;
  fw::Value before, after;
  switch (a.type.kind()) {
    case fw::Type::Kind::kString:
      before = fw::Value::String("before");
      after = fw::Value::String("after");
      break;
    case fw::Type::Kind::kNumber:
      before = fw::Value::Number(1);
      after = fw::Value::Number(2);
      break;
    case fw::Type::Kind::kBool:
      before = fw::Value::Bool(false);
      after = fw::Value::Bool(true);
      break;
    default:
      return false;
  }
  // `plan` carries the value from one modifier to the next, while the samples `before` and `after`
  // stay fixed for the whole chain.
  fw::Value plan = after;
  const fw::Path path = fw::Path::Root(a.name);
  for (const auto& modifier : a.plan_modifiers) {
    fw::PlanModifyRequest req{path,
                              after,
                              before,
                              plan,
                              /*prior_state_null=*/false,
                              /*plan_null=*/false};
    fw::PlanModifyResponse resp;
    // Preset to the current plan, so a modifier that leaves the response alone passes the value on
    // unchanged.
    resp.plan_value = plan;
    modifier->Modify(req, resp);
    if (resp.requires_replace) return true;
    plan = resp.plan_value;
  }
  return false;
}

// Sentence-joins the parts of an attribute's line that follow its type.
void AppendSentence(std::string& line, const std::string& sentence) {
  // Absent parts add nothing, and the first part gets no leading space, so callers can append
  // without checking.
  if (sentence.empty()) return;
  if (!line.empty()) line += ' ';
  line += sentence;
}

// Both the link in AttributeLine and the id in SchemaSection are built here, so they match:
// "zones" gives "nestedatt--zones" on either side.
std::string Anchor(const std::string& prefix) { return "nestedatt--" + prefix; }

enum class Group { kRequired, kOptional, kReadOnly };

// Required wins over optional, and an attribute that is neither counts as read-only, so each
// attribute lands in exactly one group.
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

// What a template adds to the generated schema: the replacement sentence and notes by attribute
// path ("secret", "zones.name").
struct SchemaNotes {
  std::string replacement = kDefaultReplacement;
  std::map<std::string, std::string> by_path;
};

// A nested schema waiting to be written. It needs two paths because anchors join their parts with
// "--" and notes with a dot. `attributes` points into the schema, which must outlive this entry.
struct NestedSection {
  std::string anchor_path;  // "zones", "zones--element"
  std::string note_path;    // "zones", "zones.element"
  std::string title;        // the attribute's name
  const std::vector<fw::AttributeSpec>* attributes;
};

// Builds one list item. After the type come the description, the template's note, the default, the
// replacement sentence, the read-only and sensitive notes and the link, each only where it
// applies. A list "zones" described as "The zones." gives: - `zones` (Attributes List) The zones.
// (see [below for nested schema](#nestedatt--zones))
std::string AttributeLine(const fw::AttributeSpec& a, const std::string& anchor_path,
                          const std::string& note_path, bool top_level, const SchemaNotes& notes) {
  std::string flags = TypeLabel(a);
  if (a.sensitive) flags += ", Sensitive";
  std::string text;
  AppendSentence(text, TrimTrailingNewlines(a.description));
  if (auto it = notes.by_path.find(note_path); it != notes.by_path.end()) {
    AppendSentence(text, it->second);
  }
  if (a.default_value) AppendSentence(text, DefaultSentence(*a.default_value));
  if (ForcesReplacement(a)) AppendSentence(text, notes.replacement);
  // Inside a nested schema the heading of the enclosing list already says so.
  if (top_level && GroupOf(a) == Group::kReadOnly) AppendSentence(text, kReadOnlyNote);
  if (a.sensitive) AppendSentence(text, kSensitiveNote);
  if (a.list_nested) {
    AppendSentence(text, "(see [below for nested schema](#" + Anchor(anchor_path) + "))");
  }
  std::string line = "- `" + a.name + "` (" + flags + ")";
  if (!text.empty()) line += " " + text;
  return line + "\n";
}

// Returns pointers into `attrs`, which must stay alive and unchanged while they are used. Sorting
// by name makes a page independent of the order of declaration.
std::vector<const fw::AttributeSpec*> Sorted(const std::vector<fw::AttributeSpec>& attrs) {
  std::vector<const fw::AttributeSpec*> out;
  for (const auto& a : attrs) out.push_back(&a);
  std::sort(out.begin(), out.end(), [](const auto* x, const auto* y) { return x->name < y->name; });
  return out;
}

// Every attribute path a note may name, nested ones as "list.attribute".
void CollectPaths(const std::vector<fw::AttributeSpec>& attrs, const std::string& prefix,
                  std::set<std::string>& out) {
  for (const auto& a : attrs) {
    // The list itself is a valid target as well as its members: "zones" with a nested "name" gives
    // "zones" and "zones.name".
    const std::string path = prefix.empty() ? a.name : prefix + "." + a.name;
    out.insert(path);
    if (a.list_nested) CollectPaths(a.nested, path, out);
  }
}

// Writes the groups of one attribute list: "### Read-Only" headings at the top level, plain
// "Read-Only:" lines inside a nested schema. Collects the nested sections to write after.
void WriteGroups(std::ostringstream& out, const std::vector<fw::AttributeSpec>& attrs,
                 const std::string& parent_anchor, const std::string& parent_note_path,
                 const SchemaNotes& notes, std::vector<NestedSection>& nested) {
  // The empty anchor stands for the top level; the anchor path of a nested section starts with an
  // attribute name.
  const bool top_level = parent_anchor.empty();
  for (Group g : {Group::kRequired, Group::kOptional, Group::kReadOnly}) {
    std::string lines;
    for (const auto* a : Sorted(attrs)) {
      if (GroupOf(*a) != g) continue;
      std::string anchor_path = top_level ? a->name : parent_anchor + "--" + a->name;
      std::string note_path = top_level ? a->name : parent_note_path + "." + a->name;
      lines += AttributeLine(*a, anchor_path, note_path, top_level, notes);
      // Queued in the order the lines are printed, so the sections below follow the links above.
      // The pointer refers to the schema's own vector, not to the temporary sorted list.
      if (a->list_nested) nested.push_back({anchor_path, note_path, a->name, &a->nested});
    }
    // A group without attributes gets no heading.
    if (lines.empty()) continue;
    if (top_level) {
      out << "### " << GroupTitle(g) << "\n\n";
    } else {
      out << GroupTitle(g) << ":\n\n";
    }
    out << lines << "\n";
  }
}

std::string SchemaSection(const fw::CompiledSchema& schema, const SchemaNotes& notes) {
  std::ostringstream out;
  out << "## Schema\n\n";
  std::vector<NestedSection> nested;
  WriteGroups(out, schema.attributes, "", "", notes, nested);
  // Breadth-first, in the order the parents were written.
  for (size_t i = 0; i < nested.size(); ++i) {
    // This must be a copy: WriteGroups may append to `nested`, and a reallocation would leave a
    // reference dangling. The loop goes by index for the same reason and also reaches the sections
    // added on the way.
    NestedSection section = nested[i];
    out << "<a id=\"" << Anchor(section.anchor_path) << "\"></a>\n";
    out << "### Nested Schema for `" << section.title << "`\n\n";
    WriteGroups(out, *section.attributes, section.anchor_path, section.note_path, notes, nested);
  }
  return TrimTrailingNewlines(out.str());
}

std::string FrontMatter(const std::string& title, const std::string& description) {
  std::ostringstream out;
  out << "---\n";
  out << "page_title: \"" << title << "\"\n";
  out << "subcategory: \"\"\n";
  // A YAML literal block keeps the line breaks and needs no escaping, but its lines must be
  // indented, which the loop below does with two spaces. The "-" drops the final line break.
  out << "description: |-\n";
  std::istringstream lines(TrimTrailingNewlines(description));
  std::string line;
  while (std::getline(lines, line)) out << (line.empty() ? "" : "  " + line) << "\n";
  out << "---\n\n";
  out << "<!-- Generated by tw-docgen from the provider's schema, templates/ and examples/. Edit "
         "those and run `make docs`; edits here are lost. -->\n\n";
  return out.str();
}

std::string CodeBlock(const std::string& language, const std::string& code) {
  // Trimming first keeps blank lines from appearing before the closing fence, whether or not the
  // example file ends with a line break.
  return "```" + language + "\n" + TrimTrailingNewlines(code) + "\n```";
}

std::string ShortName(const std::string& type_name, const std::string& provider_name) {
  const std::string prefix = provider_name + "_";
  // rfind with position 0 can match only at the start, so this is a prefix test. With provider
  // "tw", "tw_zone" becomes "zone", and a name without the prefix is returned whole.
  if (type_name.rfind(prefix, 0) == 0) return type_name.substr(prefix.size());
  return type_name;
}

// A page template split into its text (placeholders still in it) and its definitions.
struct Template {
  std::string body;
  std::map<std::string, std::string> defines;
};

// Takes every {{ define "NAME" }}…{{ end }} out of `text`, with the line break that follows it.
std::optional<Template> ParseTemplate(const std::string& text, std::string& error) {
  Template t;
  // `pos` is the start of the text not yet handled; each turn moves it past one tag or one whole
  // definition, or returns.
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("{{", pos);
    if (open == std::string::npos) break;
    const size_t close = text.find("}}", open);
    if (close == std::string::npos) {
      error = "a \"{{\" without its \"}}\"";
      return std::nullopt;
    }
    const std::string inner = Trim(text.substr(open + 2, close - open - 2));
    // Other tags are copied as they are, together with the text before them, for Fill to resolve.
    // A bare {{ define }} is trimmed to "define", does not match here either, and is later
    // rejected as an unknown placeholder.
    if (inner.rfind("define ", 0) != 0) {
      t.body += text.substr(pos, close + 2 - pos);
      pos = close + 2;
      continue;
    }
    // 7 is the length of "define ".
    const std::string quoted = Trim(inner.substr(7));
    // The size test matters for a lone quote character, which is both the first and the last
    // character and would otherwise pass.
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
      error = "a define needs a quoted name: {{ " + inner + " }}";
      return std::nullopt;
    }
    const std::string name = quoted.substr(1, quoted.size() - 2);
    // The very next tag has to be the end, so a definition cannot contain a placeholder or another
    // definition.
    const size_t end_open = text.find("{{", close + 2);
    const size_t end_close =
        end_open == std::string::npos ? std::string::npos : text.find("}}", end_open);
    if (end_close == std::string::npos ||
        Trim(text.substr(end_open + 2, end_close - end_open - 2)) != "end") {
      error = "define \"" + name + "\" is not closed by {{ end }}";
      return std::nullopt;
    }
    // A repeated name is an error, so neither text silently replaces the other.
    if (t.defines.count(name)) {
      error = "define \"" + name + "\" appears twice";
      return std::nullopt;
    }
    // Trimmed because the text is joined into a line with other sentences.
    t.defines[name] = Trim(text.substr(close + 2, end_open - close - 2));
    t.body += text.substr(pos, open - pos);
    pos = end_close + 2;
    // Takes one line break along, so a definition on lines of its own leaves no empty line in the
    // page.
    if (pos < text.size() && text[pos] == '\n') ++pos;
  }
  t.body += text.substr(pos);
  return t;
}

// Fills the placeholders of a template body; an unknown one is an error.
std::optional<std::string> Fill(const std::string& body,
                                const std::map<std::string, std::string>& values,
                                std::set<std::string>& used, std::string& error) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = body.find("{{", pos);
    if (open == std::string::npos) break;
    const size_t close = body.find("}}", open);
    const std::string inner = Trim(body.substr(open + 2, close - open - 2));
    auto it = values.find(inner);
    if (it == values.end()) {
      error = "unknown placeholder {{ " + inner + " }}";
      return std::nullopt;
    }
    // Render uses this record afterwards to check that the placeholders it requires were present.
    used.insert(inner);
    // Inserted text is not scanned again, since the search goes on in `body` behind the tag. An
    // example or a description may therefore contain "{{" itself.
    out += body.substr(pos, open - pos) + it->second;
    pos = close + 2;
  }
  return out + body.substr(pos);
}

// What one page is made of before the template (or the default layout) arranges it.
struct PageParts {
  std::string path;  // below docs/
  std::string title;
  std::string name;
  std::string description;
  std::string example;  // the code block
  // Borrowed from the catalogue, which must outlive the parts.
  const fw::CompiledSchema* schema;
  std::optional<std::string> import_section;  // importable resources only
  std::string default_layout;
};

// Holds only references, so the two readers and the result must outlive it. Failures are reported
// through result.error along with a nullopt or false return.
struct Renderer {
  const FileReader& examples;
  const FileReader& templates;
  Result& result;

  std::optional<std::string> Need(const std::string& path) {
    auto text = examples(path);
    // Keeps an error that is already there, so the first cause is the one reported.
    if (!text && result.error.empty()) result.error = "missing example examples/" + path;
    return text;
  }

  bool Render(const PageParts& parts) {
    const std::string template_path = parts.path + ".tmpl";
    // An empty `templates` callback and a callback without a file for this page both lead to the
    // default layout. `examples` has no such test and must be callable.
    std::optional<std::string> text = templates ? templates(template_path) : std::nullopt;
    const bool from_template = text.has_value();
    if (from_template) result.templates_used.insert(template_path);
    auto fail = [&](const std::string& why) {
      result.error = "templates/" + template_path + ": " + why;
      return false;
    };

    std::string error;
    std::optional<Template> t = ParseTemplate(text.value_or(parts.default_layout), error);
    if (!t) return fail(error);

    SchemaNotes notes;
    std::set<std::string> paths;
    // Collected before the definitions are read, so that each note can be checked against the
    // attributes the schema really has.
    CollectPaths(parts.schema->attributes, "", paths);
    for (const auto& [name, value] : t->defines) {
      if (name == "replacement") {
        notes.replacement = value;
      } else if (name.rfind("note ", 0) == 0 && paths.count(name.substr(5))) {
        // 5 is the length of "note ": the definition "note zones.name" is stored under
        // "zones.name", the path AttributeLine looks up.
        notes.by_path[name.substr(5)] = value;
      } else if (name.rfind("note ", 0) == 0) {
        // Fails here so that a note for a renamed or removed attribute does not vanish from the
        // page unnoticed.
        return fail("note for \"" + name.substr(5) + "\", which the schema does not have");
      } else {
        return fail("unknown define \"" + name + "\"");
      }
    }

    // The keys are compared with the whole trimmed text of a tag, hence the leading dot.
    // SchemaSection needs `notes` complete, so this follows the loop above.
    std::map<std::string, std::string> values = {
        {".Name", parts.name},
        {".Description", TrimTrailingNewlines(parts.description)},
        {".Example", parts.example},
        {".Schema", SchemaSection(*parts.schema, notes)},
    };
    // Without an import section the key is absent, so a template that uses {{ .Import }} fails
    // with an unknown placeholder.
    if (parts.import_section) values[".Import"] = *parts.import_section;
    std::set<std::string> used;
    std::optional<std::string> body = Fill(t->body, values, used, error);
    if (!body) return fail(error);
    // A template may leave out the name, the description or the example, but not the schema.
    if (!used.count(".Schema")) return fail("has no {{ .Schema }}");
    if (parts.import_section && !used.count(".Import")) {
      return fail("has no {{ .Import }}, yet the resource supports import");
    }
    // The front matter comes from the parts even when a template is used. Trimming and then adding
    // one line break makes each page end with exactly one.
    result.pages.push_back({parts.path, FrontMatter(parts.title, parts.description) +
                                            TrimTrailingNewlines(*body) + "\n"});
    return true;
  }
};

std::string ImportSection(const std::string& type_name, const std::string& block,
                          const std::string& command) {
  return "## Import\n\nAn existing " + type_name +
         " is imported by its `id`. From Terraform 1.5 on, with an `import` block:\n\n" +
         CodeBlock("terraform", block) + "\n\nOr with the `terraform import` command:\n\n" +
         CodeBlock("shell", command);
}

}  // namespace

Result Generate(const fw::Catalogue& catalogue, const FileReader& examples,
                const FileReader& templates) {
  Result result;
  Renderer r{examples, templates, result};
  // Builds a new Result that carries only the message, which drops the pages rendered so far.
  auto failed = [&] { return Result{{}, {}, result.error}; };
  // Checked before any schema is dereferenced.
  if (catalogue.diagnostics.HasError()) return {{}, {}, catalogue.diagnostics.String()};

  const std::string& name = catalogue.type_name;
  {
    auto example = r.Need("provider/provider.tf");
    if (!example) return failed();
    PageParts parts{"index.md",
                    name + " Provider",
                    name,
                    catalogue.provider_schema->description,
                    CodeBlock("terraform", *example),
                    catalogue.provider_schema.get(),
                    std::nullopt,
                    "# {{ .Name }} Provider\n\n{{ .Description }}\n\n## Example Usage\n\n"
                    "{{ .Example }}\n\n{{ .Schema }}\n"};
    if (!r.Render(parts)) return failed();
  }

  for (const auto& [type_name, type] : catalogue.resources) {
    const std::string dir = "resources/" + type_name + "/";
    auto example = r.Need(dir + "resource.tf");
    if (!example) return failed();

    // Read directly and not through Need, because a missing file is no error by itself: the two
    // checks below compare it with what the resource supports.
    auto import_sh = examples(dir + "import.sh");
    auto import_block = examples(dir + "import-by-string-id.tf");
    if (type.importable && (!import_sh || !import_block)) {
      return {{},
              {},
              type_name + " supports import: examples/" + dir +
                  "import.sh and import-by-string-id.tf are both needed"};
    }
    // The reverse check: either file alone is enough to fail, so import examples cannot outlive
    // the support for import.
    if (!type.importable && (import_sh || import_block)) {
      return {
          {},
          {},
          type_name + " does not support import, yet examples/" + dir + " holds import examples"};
    }

    PageParts parts{"resources/" + ShortName(type_name, name) + ".md",
                    type_name + " Resource - " + name,
                    type_name,
                    type.schema->description,
                    CodeBlock("terraform", *example),
                    type.schema.get(),
                    std::nullopt,
                    "# {{ .Name }} (Resource)\n\n{{ .Description }}\n\n## Example Usage\n\n"
                    "{{ .Example }}\n\n{{ .Schema }}\n"};
    if (type.importable) {
      // Both examples are present here, since the check above returned for an importable resource
      // that lacked one.
      parts.import_section = ImportSection(type_name, *import_block, *import_sh);
      // The default layout needs the placeholder too, because Render rejects an importable
      // resource's page without it.
      parts.default_layout += "\n{{ .Import }}\n";
    }
    if (!r.Render(parts)) return failed();
  }

  // Data sources follow the same path as resources but have no import section, so their default
  // layout ends with the schema.
  for (const auto& [type_name, type] : catalogue.data_sources) {
    auto example = r.Need("data-sources/" + type_name + "/data-source.tf");
    if (!example) return failed();

    PageParts parts{"data-sources/" + ShortName(type_name, name) + ".md",
                    type_name + " Data Source - " + name,
                    type_name,
                    type.schema->description,
                    CodeBlock("terraform", *example),
                    type.schema.get(),
                    std::nullopt,
                    "# {{ .Name }} (Data Source)\n\n{{ .Description }}\n\n## Example Usage\n\n"
                    "{{ .Example }}\n\n{{ .Schema }}\n"};
    if (!r.Render(parts)) return failed();
  }
  return result;
}

}  // namespace tfplugin::docgen
