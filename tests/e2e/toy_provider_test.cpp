// The toy provider (examples/toy-provider) through the real Terraform CLI: a second provider on
// the framework, with nothing of tidewarden, and the upgrade of its state from one schema
// version to the next as a user meets it when the provider is replaced by a newer build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/scenario.h"
#include "support/terraform_cli.h"

namespace {

const char* kToySource = "registry.terraform.io/demo/toy";

// The executable of the build whose `toy_item` has schema version `version`.
std::filesystem::path ToyDir(int version) {
  const char* binary_dir = std::getenv("TW_BINARY_DIR");
  return std::filesystem::path(binary_dir ? binary_dir : ".") / "examples" / "toy-provider" /
         ("v" + std::to_string(version));
}

std::string Config(const std::string& item) {
  return "terraform {\n  required_providers {\n    toy = {\n      source = \"demo/toy\"\n    }\n"
         "  }\n}\n\nprovider \"toy\" {\n  prefix = \"demo\"\n}\n\n" +
         item;
}

// The one toy_item of the state file, as Terraform stored it (schema_version, attributes);
// JSON null when there is none.
nlohmann::json StoredItem(const twtest::TempDir& dir) {
  std::ifstream in(dir.path() / "terraform.tfstate");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json state = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (state.is_discarded() || !state.contains("resources")) return nullptr;
  for (const nlohmann::json& r : state["resources"]) {
    if (r.value("mode", "") == "managed" && r.value("type", "") == "toy_item") {
      return r["instances"][0];
    }
  }
  return nullptr;
}

// Runs one command and checks its exit code and that its output holds each of `says`.
void Expect(const twtest::Terraform& tf, const std::vector<std::string>& args, int exit,
            const std::vector<std::string>& says) {
  twtest::TerraformResult r = tf.Run(args);
  ASSERT_FALSE(r.timedOut) << r.Output();
  const std::string out = twe2e::Squeeze(r.Output());
  for (const std::string& text : says) {
    EXPECT_NE(out.find(twe2e::Squeeze(text)), std::string::npos) << "missing: " << text << "\n"
                                                                 << r.Output();
  }
  for (const char* bug : {"Provider produced", "Plugin did not respond", "panic:"}) {
    EXPECT_EQ(r.Output().find(bug), std::string::npos) << r.Output();
  }
  ASSERT_EQ(r.exitCode, exit) << r.Output();
}

TEST(ToyProviderCli, AnItemAndALengthFromCreateToDestroy) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir dir("tw-e2e-toy");
  twtest::Terraform tf(dir.path());
  tf.DevOverride(kToySource, ToyDir(1));
  const std::string length =
      "data \"toy_length\" \"l\" {\n  text = \"h\u00e9llo\"\n}\n\n"
      "output \"length\" {\n  value = data.toy_length.l.length\n}\n";
  auto item = [&](const std::string& name, int size) {
    return Config("resource \"toy_item\" \"a\" {\n  name = \"" + name +
                  "\"\n  size = " + std::to_string(size) + "\n}\n\n" + length);
  };

  dir.Write("main.tf", item("alpha", 3));
  ASSERT_NO_FATAL_FAILURE(Expect(tf, {"apply", "-auto-approve"}, 0,
                                 {"Resources: 1 added, 0 changed, 0 destroyed.", "length = 5"}));
  nlohmann::json stored = StoredItem(dir);
  EXPECT_EQ(stored["attributes"]["id"], "demo-alpha") << stored;
  EXPECT_EQ(stored["attributes"]["size"], 3) << stored;
  ASSERT_NO_FATAL_FAILURE(Expect(tf, {"plan", "-detailed-exitcode"}, 0, {"No changes."}));

  dir.Write("main.tf", item("alpha", 4));
  ASSERT_NO_FATAL_FAILURE(
      Expect(tf, {"apply", "-auto-approve"}, 0,
             {"~ size = 3 -> 4", "Resources: 0 added, 1 changed, 0 destroyed."}));
  EXPECT_EQ(StoredItem(dir)["attributes"]["id"], "demo-alpha");

  dir.Write("main.tf", item("beta", 4));
  ASSERT_NO_FATAL_FAILURE(
      Expect(tf, {"apply", "-auto-approve"}, 0,
             {"forces replacement", "Resources: 1 added, 0 changed, 1 destroyed."}));
  EXPECT_EQ(StoredItem(dir)["attributes"]["id"], "demo-beta");

  dir.Write("main.tf", item("a-name-beyond-sixteen", 4));
  ASSERT_NO_FATAL_FAILURE(
      Expect(tf, {"validate"}, 1,
             {"Invalid Attribute Value Length",
              "Attribute name string length must be between 1 and 16, got: 21"}));

  dir.Write("main.tf", item("beta", 4));
  ASSERT_NO_FATAL_FAILURE(Expect(tf, {"destroy", "-auto-approve"}, 0, {"Resources: 1 destroyed."}));
}

// Version 0 stored `size` as a string; version 1 reads that state through its upgrader, plans
// no change for the same configuration, and writes the number back with its next apply. The
// older build then cannot read the newer state rather than misreading it.
TEST(ToyProviderCli, AStateOfVersion0IsUpgradedByTheVersion1Build) {
  TW_SKIP_WITHOUT_TERRAFORM();
  twtest::TempDir dir("tw-e2e-toy-upgrade");
  twtest::Terraform v0(dir.path());
  v0.DevOverride(kToySource, ToyDir(0));
  twtest::Terraform v1(dir.path());
  v1.DevOverride(kToySource, ToyDir(1));
  // The same text serves both versions: Terraform converts the number to the string version 0
  // declares.
  dir.Write("main.tf",
            Config("resource \"toy_item\" \"a\" {\n  name = \"alpha\"\n  size = 5\n}\n"));

  ASSERT_NO_FATAL_FAILURE(Expect(v0, {"apply", "-auto-approve"}, 0, {"1 added"}));
  nlohmann::json stored = StoredItem(dir);
  EXPECT_EQ(stored["schema_version"], 0) << stored;
  EXPECT_EQ(stored["attributes"]["size"], "5") << stored;

  ASSERT_NO_FATAL_FAILURE(Expect(v1, {"plan", "-detailed-exitcode"}, 0, {"No changes."}));
  ASSERT_NO_FATAL_FAILURE(Expect(v1, {"apply", "-auto-approve"}, 0, {"No changes."}));
  stored = StoredItem(dir);
  EXPECT_EQ(stored["schema_version"], 1) << stored;
  EXPECT_EQ(stored["attributes"]["size"], 5) << stored;
  EXPECT_EQ(stored["attributes"]["id"], "demo-alpha") << stored;
  twtest::TerraformResult show = v1.Run({"show", "-json"});
  ASSERT_EQ(show.exitCode, 0) << show.Output();
  nlohmann::json shown = nlohmann::json::parse(show.out, nullptr, false);
  EXPECT_EQ(shown["values"]["root_module"]["resources"][0]["values"]["size"], 5) << show.out;

  // Terraform itself refuses a state newer than the provider's schema, before asking it.
  ASSERT_NO_FATAL_FAILURE(Expect(v0, {"plan"}, 1, {"newer provider version"}));
}

}  // namespace
