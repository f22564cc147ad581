// The Registry documentation of a provider, rendered from the schemas its protocol service
// serves, from the example files beside the sources and from page templates that wrap the
// generated text in hand-written sections, so the schema parts cannot drift from the code.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "framework/internal/catalogue.h"

namespace tfplugin::docgen {

// One page: its path below docs/ ("index.md", "resources/project.md") and its Markdown.
struct Page {
  std::string path;
  std::string markdown;
};

// Reads a file below a folder (examples/, templates/) by its relative path
// ("provider/provider.tf"); nothing when it does not exist.
using FileReader = std::function<std::optional<std::string>(const std::string& path)>;
using ExampleReader = FileReader;

// The pages, or the reason there are none: a schema that does not compile, a missing example,
// import examples that disagree with what the resource supports, or a template that does not fit
// its page.
struct Result {
  std::vector<Page> pages;
  std::set<std::string> templates_used;  // paths below templates/ that shaped a page
  std::string error;                     // empty on success
};

// Renders one page per type of the catalogue (BuildCatalogue: the very schemas the protocol
// service serves) plus index.md; a catalogue with errors gives none. Examples expected:
//   provider/provider.tf, resources/<type>/resource.tf, data-sources/<type>/data-source.tf,
//   and for importable resources resources/<type>/import.sh and import-by-string-id.tf.
//
// A page whose template exists (the page's path plus ".tmpl": "resources/project.md.tmpl") is
// that template with these placeholders filled in:
//   {{ .Name }}         the type name ("acme_widget"; the provider's name on index.md)
//   {{ .Description }}  the schema's Markdown description
//   {{ .Example }}      the example, as a code block
//   {{ .Schema }}       the "## Schema" section; required
//   {{ .Import }}       the "## Import" section with both import examples; required on the page
//                       of an importable resource and refused on any other
// and these definitions, which the template carries and the output does not:
//   {{ define "replacement" }}…{{ end }}      the sentence for attributes that force a
//                                             replacement (default "Changing this replaces the
//                                             resource.")
//   {{ define "note zones.name" }}…{{ end }}  text added to that attribute's line; the path must
//                                             name an attribute of the schema
// Without a template the page has the layout: heading, description, example, schema, import.
// Deterministic: the same provider, examples and templates always give the same bytes.
Result Generate(const tfplugin::framework::Catalogue& catalogue, const FileReader& examples,
                const FileReader& templates = {});

}  // namespace tfplugin::docgen
