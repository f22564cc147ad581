// The README's troubleshooting table against the sources: every error summary a user can meet
// has its row, so a new diagnostic cannot ship undocumented.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "kit/kit_support.h"

namespace {

// The summaries the provider's own code emits: the first argument of AddError and of the
// helpers that take a summary, the second one of AddAttributeError (after the path).
std::set<std::string> ProviderSummaries() {
  static const std::regex direct(R"((?:AddError|addMissingClient)\(\s*"([^"]+)\")");
  static const std::regex on_path(R"re(AddAttributeError\((?:[^()]|\([^()]*\))*?,\s*"([^"]+)")re");
  std::set<std::string> summaries;
  for (const auto& entry : kit::fs::directory_iterator(kit::SourceDir() / "src" / "provider")) {
    if (entry.path().extension() != ".cpp") continue;
    std::string text = kit::ReadFile(entry.path());
    for (const auto* re : {&direct, &on_path}) {
      for (std::sregex_iterator it(text.begin(), text.end(), *re), end; it != end; ++it) {
        summaries.insert((*it)[1]);
      }
    }
  }
  return summaries;
}

TEST(ReadmeTest, TroubleshootingListsEverySummaryAUserCanMeet) {
  std::set<std::string> summaries = ProviderSummaries();
  // Found at all: the scan itself still works on the sources as written.
  for (const char* known : {"Missing API key", "Zone lookup failed", "Token revoke failed"}) {
    EXPECT_TRUE(summaries.count(known)) << known << " not found in src/provider";
  }
  // The platform's own answers that a configuration can provoke.
  summaries.insert("Resource Import Not Implemented");
  summaries.insert("Invalid Configuration for Read-Only Attribute");
  summaries.insert("Missing Configuration for Required Attribute");

  std::string readme = kit::ReadFile(kit::SourceDir() / "README.md");
  for (const auto& summary : summaries) {
    EXPECT_NE(readme.find("\n| " + summary + " |"), std::string::npos)
        << "README.md's troubleshooting table has no row for \"" << summary << "\"";
  }
}

}  // namespace
