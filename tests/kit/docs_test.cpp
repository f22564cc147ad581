// docs/ against the provider it describes, and the page rules of the generator.
#include <gtest/gtest.h>

#include <set>

#include "build_config.h"
#include "docgen.h"
#include "kit/kit_support.h"

namespace {

namespace fw = tfplugin::framework;
using kit::fs::path;

// Pages come back as paths relative to `root`, such as "resources/project.md", so the sets from
// two different trees can be compared directly. A set also makes the order of the directory walk
// irrelevant. A root that cannot be opened yields the end iterator at once and so an empty set,
// which then differs from a tree that has pages.
std::set<std::string> MarkdownFiles(const path& root) {
  std::set<std::string> files;
  std::error_code ec;
  // The error_code overload covers only the opening of `root`; the increment and the file checks
  // in the loop still throw on an error.
  for (auto it = kit::fs::recursive_directory_iterator(root, ec);
       it != kit::fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".md") {
      files.insert(kit::fs::relative(it->path(), root).string());
    }
  }
  return files;
}

// The first line where two texts part, for a message a reader can act on.
std::string FirstDifference(const std::string& want, const std::string& got) {
  // gtest evaluates a streamed message only when its check fails, so the caller pays for this walk
  // through both texts only when a page really differs.
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool more_a = static_cast<bool>(std::getline(a, la));
    bool more_b = static_cast<bool>(std::getline(b, lb));
    // Reached when both texts hold the same lines, such as "a" against "a\n": getline drops the
    // newline and does not tell whether the last line had one.
    if (!more_a && !more_b) return "only in line endings";
    // The flags matter when the extra line is blank. With "a\n\n" against "a\n", both strings are
    // empty in round 2 and only more_a != more_b shows the difference.
    if (la != lb || more_a != more_b) {
      return "line " + std::to_string(line) + ": committed \"" + (more_a ? la : "<end>") +
             "\", generated \"" + (more_b ? lb : "<end>") + "\"";
    }
  }
}

// Runs the built tw-docgen on the real examples/ and templates/, then compares its pages with
// docs/: first the set of names, then each text in full.
TEST(DocsTest, CommittedDocsMatchTheProvidersSchemaAndExamples) {
  // docs/ describes the default build; a build for other hosts regenerates its own.
  if (std::string(tidewarden::build::kDevAPIHost) != "api.dev.tidewarden.io") {
    GTEST_SKIP() << "built with other API hosts than docs/ describes";
  }
  // The generator writes to a temporary directory, so a run of this test leaves the committed
  // docs/ as they are.
  twtest::TempDir out("tw-kit-docs");
  auto run = kit::Run({(kit::BinaryDir() / "tools" / "tw-docgen").string(), "--examples",
                       (kit::SourceDir() / "examples").string(), "--templates",
                       (kit::SourceDir() / "templates").string(), "--out", out.path().string()},
                      out.path());
  // Stops here when the generator fails, as the comparisons below would then only report missing
  // pages and bury its own output.
  ASSERT_EQ(run.exit_code, 0) << run.both();

  const path committed = kit::SourceDir() / "docs";
  std::set<std::string> generated = MarkdownFiles(out.path());
  // Comparing whole sets also catches a committed page that is no longer generated, which the loop
  // below would miss because it walks only the generated names.
  EXPECT_EQ(MarkdownFiles(committed), generated) << "docs/ has other pages: run `make docs`";
  // Pins the pages by name. Without this, a resource dropped from the provider and from docs/
  // together would pass, since both sides would still agree. A new resource or data source has to
  // be added to this list too.
  EXPECT_EQ(generated,
            (std::set<std::string>{"index.md", "resources/project.md", "resources/project_token.md",
                                   "data-sources/zones.md", "data-sources/organizations.md"}));
  for (const auto& page : generated) {
    std::string want = kit::ReadFile(committed / page);
    std::string got = kit::ReadFile(out.path() / page);
    EXPECT_EQ(want, got) << "docs/" << page
                         << " is out of date, run `make docs`: " << FirstDifference(want, got);
  }
}

// A small provider that has each thing a page shows: every group, Sensitive, defaults, a nested
// list and an importable resource.
class widgetResource final : public fw::Resource, public fw::ResourceWithImportState {
 public:
  // With toyProvider's type name this gives "toy_widget". The example files are looked up under
  // that full name, while the page drops the prefix and is resources/widget.md.
  void Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_widget";
  }
  // The expected page further down depends on each flag here. `color` is optional and computed and
  // is listed under Optional, `size` gets its replacement sentence from the plan modifier, and
  // `id` and `secret` have no description, so their lines hold only generated text. The attributes
  // are not declared in name order, yet the page lists each group by name, which the expected text
  // checks too.
  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{
        .markdown_description = "A widget.",
        .attributes = {
            {"size", fw::Int64Attribute{.required = true,
                                        .markdown_description = "Size.",
                                        .plan_modifiers = {fw::Int64RequiresReplace()}}},
            {"id", fw::StringAttribute{.computed = true,
                                       .plan_modifiers = {fw::StringUseStateForUnknown()}}},
            {"color", fw::StringAttribute{.optional = true,
                                          .computed = true,
                                          .markdown_description = "Color.",
                                          .default_value = "blue"}},
            {"secret", fw::StringAttribute{.computed = true, .sensitive = true}},
            {"parts",
             fw::ListNestedAttribute{
                 .computed = true,
                 .markdown_description = "Parts.",
                 .nested_object = {{{"name", fw::StringAttribute{.computed = true}},
                                    {"count", fw::Int64Attribute{.computed = true}}}}}},
        }};
  }
  void Create(std::stop_token, const fw::CreateRequest&, fw::CreateResponse&) override {}
  void Read(std::stop_token, const fw::ReadRequest&, fw::ReadResponse&) override {}
  void Update(std::stop_token, const fw::UpdateRequest&, fw::UpdateResponse&) override {}
  void Delete(std::stop_token, const fw::DeleteRequest&, fw::DeleteResponse&) override {}
  // The body is empty, since no test here imports anything. What counts is that the class
  // implements fw::ResourceWithImportState: an import section and an import.sh are then expected
  // for toy_widget.
  void ImportState(std::stop_token, const fw::ImportStateRequest&,
                   fw::ImportStateResponse&) override {}
};

// The counterpart without import support, used to show that an import example for such a type is
// refused.
class gadgetResource final : public fw::Resource {
 public:
  void Metadata(const fw::MetadataRequest& req, fw::MetadataResponse& resp) override {
    resp.type_name = req.provider_type_name + "_gadget";
  }
  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{.attributes = {{"id", fw::StringAttribute{.computed = true}}}};
  }
  void Create(std::stop_token, const fw::CreateRequest&, fw::CreateResponse&) override {}
  void Read(std::stop_token, const fw::ReadRequest&, fw::ReadResponse&) override {}
  void Update(std::stop_token, const fw::UpdateRequest&, fw::UpdateResponse&) override {}
  void Delete(std::stop_token, const fw::DeleteRequest&, fw::DeleteResponse&) override {}
};

// Serves whichever resource factories a test hands it, so a test can describe a valid provider or
// one that declares the same type twice.
class toyProvider final : public fw::Provider {
 public:
  explicit toyProvider(std::vector<fw::ResourceFactory> resources)
      : resources_(std::move(resources)) {}
  void Metadata(const fw::ProviderMetadataRequest&, fw::ProviderMetadataResponse& resp) override {
    resp.type_name = "toy";
  }
  void Schema(const fw::SchemaRequest&, fw::SchemaResponse& resp) override {
    resp.schema = fw::Schema{
        .markdown_description = "Toys.",
        .attributes = {{"token", fw::StringAttribute{.optional = true, .sensitive = true}}}};
  }
  void Configure(std::stop_token, const fw::ProviderConfigureRequest&,
                 fw::ProviderConfigureResponse&) override {}
  // Returns a copy, so asking again gives the same factories.
  std::vector<fw::ResourceFactory> Resources() override { return resources_; }
  // With no data sources, a provider with one resource makes exactly two pages: the index and that
  // resource's page.
  std::vector<fw::DataSourceFactory> DataSources() override { return {}; }

 private:
  std::vector<fw::ResourceFactory> resources_;
};

// Each call of the returned factory makes a new widget owned by the caller, so catalogues built in
// different tests share no resource object.
fw::ResourceFactory Widget() {
  return [] { return std::make_unique<widgetResource>(); };
}
fw::ResourceFactory Gadget() {
  return [] { return std::make_unique<gadgetResource>(); };
}

// Stands in for a directory, for examples and templates alike. The map is captured by value, so
// the reader stays valid when it is built from a temporary, and std::nullopt is how it reports
// that a path does not exist.
tfplugin::docgen::ExampleReader Examples(std::map<std::string, std::string> files) {
  return [files](const std::string& p) -> std::optional<std::string> {
    auto it = files.find(p);
    if (it == files.end()) return std::nullopt;
    return it->second;
  };
}

// A complete set for a provider whose only resource is the widget, with paths relative to
// examples/. The refusal cases each start from a copy of it and break one thing, so a file newly
// required by the generator has to be added here or those cases fail for the wrong reason.
const std::map<std::string, std::string> kWidgetExamples = {
    {"provider/provider.tf", "provider \"toy\" {}\n"},
    {"resources/toy_widget/resource.tf", "resource \"toy_widget\" \"w\" {\n  size = 3\n}\n"},
    {"resources/toy_widget/import.sh", "terraform import toy_widget.w w-1\n"},
    {"resources/toy_widget/import-by-string-id.tf", "import {\n  to = toy_widget.w\n}\n"},
};

TEST(DocgenTest, ResourcePageShowsGroupsFlagsDefaultsNestingAndImport) {
  toyProvider provider({Widget()});
  auto result =
      tfplugin::docgen::Generate(fw::BuildCatalogue(provider), Examples(kWidgetExamples));
  // Checked before the pages, so that a refusal shows its message and the indexing below is not
  // reached with an empty list.
  ASSERT_EQ(result.error, "");
  ASSERT_EQ(result.pages.size(), 2u);
  EXPECT_EQ(result.pages[0].path, "index.md");
  // `token` has no description of its own, so the generated sentence about sensitivity directly
  // follows the type.
  EXPECT_NE(
      result.pages[0].markdown.find("- `token` (String, Sensitive) Sensitive: Terraform hides its "
                                    "value in plan and apply output.\n"),
      std::string::npos)
      << result.pages[0].markdown;
  EXPECT_EQ(result.pages[1].path, "resources/widget.md");
  // The page is compared as a whole, so group order, blank lines and anchors are all fixed by this
  // text. Attributes nested in `parts` carry no read-only sentence, unlike `id` at the top level;
  // they stand under a Read-Only heading instead.
  EXPECT_EQ(result.pages[1].markdown,
            R"(---
page_title: "toy_widget Resource - toy"
subcategory: ""
description: |-
  A widget.
---

<!-- Generated by tw-docgen from the provider's schema, templates/ and examples/. Edit those and run `make docs`; edits here are lost. -->

# toy_widget (Resource)

A widget.

## Example Usage

```terraform
resource "toy_widget" "w" {
  size = 3
}
```

## Schema

### Required

- `size` (Number) Size. Changing this replaces the resource.

### Optional

- `color` (String) Color. Defaults to `blue`.

### Read-Only

- `id` (String) Read-only: set by the provider.
- `parts` (Attributes List) Parts. Read-only: set by the provider. (see [below for nested schema](#nestedatt--parts))
- `secret` (String, Sensitive) Read-only: set by the provider. Sensitive: Terraform hides its value in plan and apply output.

<a id="nestedatt--parts"></a>
### Nested Schema for `parts`

Read-Only:

- `count` (Number)
- `name` (String)

## Import

An existing toy_widget is imported by its `id`. From Terraform 1.5 on, with an `import` block:

```terraform
import {
  to = toy_widget.w
}
```

Or with the `terraform import` command:

```shell
terraform import toy_widget.w w-1
```
)");
}

// Each case alters one thing in an otherwise valid input and expects an error that names it, with
// no pages at all.
TEST(DocgenTest, RefusesExamplesThatDisagreeWithTheProvider) {
  struct Case {
    const char* name;
    std::vector<fw::ResourceFactory> resources;
    std::vector<std::string> drop;             // example files left out
    std::map<std::string, std::string> extra;  // example files added
    std::string error_part;
  };
  // The gadget case adds a resource.tf as well, because its absence would be an error of its own
  // and hide the one about import.sh. The last case shows that a refusal by the catalogue comes
  // out through Generate's error.
  const std::vector<Case> cases = {
      {"no provider example", {Widget()}, {"provider/provider.tf"}, {}, "provider/provider.tf"},
      {"no resource example",
       {Widget()},
       {"resources/toy_widget/resource.tf"},
       {},
       "resources/toy_widget/resource.tf"},
      {"importable without import.sh",
       {Widget()},
       {"resources/toy_widget/import.sh"},
       {},
       "toy_widget supports import"},
      {"import example for a type without import",
       {Widget(), Gadget()},
       {},
       {{"resources/toy_gadget/resource.tf", "resource \"toy_gadget\" \"g\" {}\n"},
        {"resources/toy_gadget/import.sh", "terraform import toy_gadget.g g\n"}},
       "toy_gadget does not support import"},
      {"a provider the catalogue refuses", {Widget(), Widget()}, {}, {}, "declared twice"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that files dropped or added for one case do not carry over
    // into the next.
    auto files = kWidgetExamples;
    for (const auto& d : c.drop) files.erase(d);
    for (const auto& [k, v] : c.extra) files[k] = v;
    toyProvider provider(c.resources);
    auto result = tfplugin::docgen::Generate(fw::BuildCatalogue(provider), Examples(files));
    // A refusal is all or nothing: pages that would have been fine on their own are not returned
    // either.
    EXPECT_TRUE(result.pages.empty()) << c.name;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.name << ": " << result.error;
  }
}

// The two defines feed the generated schema: "replacement" takes the place of the standard
// sentence about replacing the resource, and "note parts.count" gives text to a nested attribute
// that has none. The placeholders are written both with and without inner spaces, and both forms
// have to work.
TEST(DocgenTest, TemplateWrapsTheGeneratedSchemaAndAddsNotes) {
  toyProvider provider({Widget()});
  const std::map<std::string, std::string> templates = {
      {"resources/widget.md.tmpl",
       "{{ define \"replacement\" }}Changing this rebuilds the widget.{{ end }}\n"
       "{{ define \"note parts.count\" }}How many.{{ end }}\n"
       "# {{ .Name }}\n\n{{ .Description }}\n\n## Care\n\nHand-written.\n\n{{ .Schema }}\n\n"
       "{{.Import}}\n\nAfter the import.\n"},
  };
  // The third argument reads templates; the page test above leaves it out and gets the standard
  // layout.
  auto result = tfplugin::docgen::Generate(fw::BuildCatalogue(provider),
                                             Examples(kWidgetExamples), Examples(templates));
  ASSERT_EQ(result.error, "");
  // Only the template that was found is listed. The index had none, and that is not an error.
  EXPECT_EQ(result.templates_used, std::set<std::string>{"resources/widget.md.tmpl"});
  ASSERT_EQ(result.pages.size(), 2u);
  const std::string& page = result.pages[1].markdown;
  // The plain heading, without "(Resource)", shows that the template's own heading is used in
  // place of the standard one.
  const size_t body =
      page.find("# toy_widget\n\nA widget.\n\n## Care\n\nHand-written.\n\n## Schema");
  EXPECT_NE(body, std::string::npos) << page;
  // The define blocks are instructions to the generator and must leave no trace in the page.
  EXPECT_EQ(page.find("define"), std::string::npos) << page;
  EXPECT_NE(page.find("- `size` (Number) Size. Changing this rebuilds the widget.\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("- `count` (Number) How many.\n"), std::string::npos) << page;
  EXPECT_NE(page.find("terraform import toy_widget.w w-1\n```\n\nAfter the import.\n"),
            std::string::npos)
      << page;
  // "After the import.\n" is 18 characters long, so this checks that the page ends with the
  // template's last line and a single newline.
  EXPECT_EQ(page.substr(page.size() - 18), "After the import.\n");
}

// Templates are checked against the page they are for. toy_widget is importable, so its template
// needs both the schema and the import placeholder, while on the index the import placeholder is
// unknown.
TEST(DocgenTest, RefusesTemplatesThatDoNotFitTheirPage) {
  // Each text is wrong in one way only, so the expected message cannot be masked by another. In
  // "define without end" the placeholder for the schema follows the open define, and the error
  // must still be about the missing end.
  const struct {
    const char* name;
    std::string path;
    std::string text;
    std::string error_part;
  } cases[] = {
      {"no schema", "resources/widget.md.tmpl", "{{ .Import }}\n", "has no {{ .Schema }}"},
      {"importable without the import section", "resources/widget.md.tmpl", "{{ .Schema }}\n",
       "has no {{ .Import }}"},
      {"import section on the index", "index.md.tmpl", "{{ .Schema }}\n{{ .Import }}\n",
       "unknown placeholder {{ .Import }}"},
      {"misspelt placeholder", "index.md.tmpl", "{{ .Schema }}\n{{ .Descripton }}\n",
       "unknown placeholder {{ .Descripton }}"},
      {"note for an attribute the schema lacks", "resources/widget.md.tmpl",
       "{{ define \"note parts.colour\" }}x{{ end }}{{ .Schema }}{{ .Import }}",
       "note for \"parts.colour\""},
      {"unknown define", "index.md.tmpl", "{{ define \"replace\" }}x{{ end }}{{ .Schema }}",
       "unknown define \"replace\""},
      {"define without end", "index.md.tmpl", "{{ define \"replacement\" }}x{{ .Schema }}",
       "not closed by {{ end }}"},
      {"unclosed braces", "index.md.tmpl", "{{ .Schema }}\n{{ .Name", "without its \"}}\""},
  };
  for (const auto& c : cases) {
    toyProvider provider({Widget()});
    auto result = tfplugin::docgen::Generate(
        fw::BuildCatalogue(provider), Examples(kWidgetExamples), Examples({{c.path, c.text}}));
    EXPECT_TRUE(result.pages.empty()) << c.name;
    // The message must give the path with its templates/ prefix, so that a reader knows which file
    // to open.
    EXPECT_NE(result.error.find("templates/" + c.path), std::string::npos)
        << c.name << ": " << result.error;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << c.name << ": " << result.error;
  }
}

}  // namespace
