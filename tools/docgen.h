// The Registry documentation of a provider, rendered from the schemas its protocol service
// serves and from the example files beside the sources, so the two cannot drift apart.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/provider.h"

namespace tidewarden::docgen {

// One page: its path below docs/ ("index.md", "resources/project.md") and its Markdown.
struct Page {
  std::string path;
  std::string markdown;
};

// Reads a file below examples/ ("provider/provider.tf"); nothing when it does not exist.
using ExampleReader = std::function<std::optional<std::string>(const std::string& path)>;

// The pages, or the reason there are none: a schema that does not compile, a missing example,
// or import examples that disagree with what the resource supports.
struct Result {
  std::vector<Page> pages;
  std::string error;  // empty on success
};

// Asks `provider` for its metadata, schema, resources and data sources exactly as the protocol
// service does, and renders one page per type plus index.md. Examples expected:
//   provider/provider.tf, resources/<type>/resource.tf, data-sources/<type>/data-source.tf,
//   and for importable resources resources/<type>/import.sh and import-by-string-id.tf.
// Deterministic: the same provider and examples always give the same bytes.
Result Generate(tfplugin::framework::Provider& provider, const ExampleReader& examples);

}  // namespace tidewarden::docgen
