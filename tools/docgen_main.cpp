// tw-docgen: writes the provider's Registry documentation.
//
//   tw-docgen --examples examples --templates templates --out docs
//
// Pages below --out that the provider no longer has are removed, so the folder always mirrors
// the provider; a template that shapes no page is an error, so none is silently forgotten. Exit
// status 0 on success, 1 when the pages cannot be made or written, 2 on option errors.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "build_config.h"
#include "docgen.h"
#include "provider/provider.h"

namespace fs = std::filesystem;

namespace {

// Nothing means the file could not be opened; an empty file gives an empty string instead. Binary
// mode keeps line endings exactly as they are on disk.
std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Usage() {
  std::cerr << "usage: tw-docgen --examples DIR [--templates DIR] --out DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path examples;
  fs::path templates;
  fs::path out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // An option given last without its value fails the bound check and ends in the usage message.
    // When an option is repeated, the last value wins.
    if (arg == "--examples" && i + 1 < argc) {
      examples = argv[++i];
    } else if (arg == "--templates" && i + 1 < argc) {
      templates = argv[++i];
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      return Usage();
    }
  }
  if (examples.empty() || out.empty()) return Usage();
  // Checked up front because a mistyped folder would otherwise look like one without templates:
  // each read would give nothing and the scan for unused templates would have no entries.
  if (!templates.empty() && !fs::is_directory(templates)) {
    std::cerr << "tw-docgen: no folder " << templates.string() << "\n";
    return 1;
  }

  auto provider = tidewarden::provider::New(tidewarden::build::kVersion)();
  const auto catalogue = tfplugin::framework::BuildCatalogue(*provider);
  // Stays empty without --templates, the same value as Generate's default argument.
  tfplugin::docgen::FileReader template_reader;
  if (!templates.empty()) {
    template_reader = [&](const std::string& path) { return ReadFile(templates / path); };
  }
  auto result = tfplugin::docgen::Generate(
      catalogue, [&](const std::string& path) { return ReadFile(examples / path); },
      template_reader);
  if (!result.error.empty()) {
    std::cerr << "tw-docgen: " << result.error << "\n";
    return 1;
  }
  std::error_code ec;
  // Runs before the first write, so a stray template leaves the output folder untouched.
  if (!templates.empty()) {
    for (auto it = fs::recursive_directory_iterator(templates, ec);
         it != fs::recursive_directory_iterator(); ++it) {
      if (!it->is_regular_file()) continue;
      // Forward slashes on each platform, to match the form in templates_used:
      // templates/resources/project.md.tmpl becomes "resources/project.md.tmpl".
      const std::string relative = it->path().lexically_relative(templates).generic_string();
      if (!result.templates_used.count(relative)) {
        std::cerr << "tw-docgen: " << (templates / relative).string()
                  << " shapes no page of this provider\n";
        return 1;
      }
    }
  }

  std::set<fs::path> written;
  for (const auto& page : result.pages) {
    fs::path target = out / page.path;
    // The error code is not looked at here, since a folder that could not be made shows up as a
    // failed open below.
    fs::create_directories(target.parent_path(), ec);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << page.markdown;
    // Closing flushes the buffer, so a late write error such as a full disk is seen by the check
    // that follows.
    file.close();
    if (!file) {
      std::cerr << "tw-docgen: cannot write " << target.string() << "\n";
      return 1;
    }
    // Normalized here and in the lookup below, so that both spell a path alike: "./docs/index.md"
    // is kept as "docs/index.md".
    written.insert(target.lexically_normal());
  }
  // Reached only once all pages are written. A folder that does not exist sets the error code and
  // yields no entries, so a provider without data sources passes.
  for (const char* dir : {"resources", "data-sources"}) {
    for (const auto& entry : fs::directory_iterator(out / dir, ec)) {
      if (entry.path().extension() == ".md" && !written.count(entry.path().lexically_normal())) {
        fs::remove(entry.path(), ec);
      }
    }
  }
  return 0;
}
