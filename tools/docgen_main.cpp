// tw-docgen: writes the provider's Registry documentation.
//
//   tw-docgen --examples examples --out docs
//
// Pages below --out that the provider no longer has are removed, so the folder always mirrors
// the provider. Exit status 0 on success, 1 when the pages cannot be made or written, 2 on
// option errors.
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

std::optional<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Usage() {
  std::cerr << "usage: tw-docgen --examples DIR --out DIR\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path examples;
  fs::path out;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--examples" || arg == "--out") && i + 1 < argc) {
      (arg == "--examples" ? examples : out) = argv[++i];
    } else {
      return Usage();
    }
  }
  if (examples.empty() || out.empty()) return Usage();

  auto provider = tidewarden::provider::New(tidewarden::build::kVersion)();
  auto result = tidewarden::docgen::Generate(
      *provider, [&](const std::string& path) { return ReadFile(examples / path); });
  if (!result.error.empty()) {
    std::cerr << "tw-docgen: " << result.error << "\n";
    return 1;
  }

  std::set<fs::path> written;
  std::error_code ec;
  for (const auto& page : result.pages) {
    fs::path target = out / page.path;
    fs::create_directories(target.parent_path(), ec);
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    file << page.markdown;
    file.close();
    if (!file) {
      std::cerr << "tw-docgen: cannot write " << target.string() << "\n";
      return 1;
    }
    written.insert(target.lexically_normal());
  }
  for (const char* dir : {"resources", "data-sources"}) {
    for (const auto& entry : fs::directory_iterator(out / dir, ec)) {
      if (entry.path().extension() == ".md" && !written.count(entry.path().lexically_normal())) {
        fs::remove(entry.path(), ec);
      }
    }
  }
  return 0;
}
