// The release archives of `make release`: what the zip holds, the checksums and manifest, that
// the binary needs only what a stock Debian or Ubuntu has, and that Terraform installs it from a
// packed filesystem mirror. Run by `make release-test`, which names the archives' folder in
// TW_RELEASE_DIR; without it (as in `make test`) they are skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "build_config.h"
#include "kit/kit_support.h"
#include "sandbox/emulator.h"

namespace {

using kit::fs::path;

class ReleaseArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TW_RELEASE_DIR");
    if (dir == nullptr || *dir == '\0')
      GTEST_SKIP() << "TW_RELEASE_DIR not set (make release-test)";
    dist_ = dir;
    version_ = tidewarden::build::kVersion;
    zip_ = dist_ / ("terraform-provider-tidewarden_" + version_ + "_linux_amd64.zip");
    ASSERT_TRUE(kit::fs::exists(zip_)) << zip_;
  }

  // The binary, unpacked from the zip into `into`.
  path Unpack(const twtest::TempDir& into) {
    auto r = kit::Run({"unzip", "-q", zip_.string(), "-d", into.path().string()}, into.path());
    EXPECT_EQ(r.exit_code, 0) << r.both();
    return into.path() / ("terraform-provider-tidewarden_v" + version_);
  }

  path dist_;
  std::string version_;
  path zip_;
};

TEST_F(ReleaseArchive, ZipChecksumsAndManifestAreWhatTheRegistryTakes) {
  auto list = kit::Run({"unzip", "-Z1", zip_.string()}, dist_);
  ASSERT_EQ(list.exit_code, 0) << list.both();
  EXPECT_EQ(list.out, "terraform-provider-tidewarden_v" + version_ + "\n");

  const std::string manifest_name = "terraform-provider-tidewarden_" + version_ + "_manifest.json";
  const std::string sums_name = "terraform-provider-tidewarden_" + version_ + "_SHA256SUMS";
  std::string manifest = kit::ReadFile(dist_ / manifest_name);
  EXPECT_EQ(manifest, kit::ReadFile(kit::SourceDir() / "terraform-registry-manifest.json"));
  EXPECT_EQ(std::regex_replace(manifest, std::regex("\\s"), ""),
            R"({"version":1,"metadata":{"protocol_versions":["6.0"]}})");

  std::string sums = kit::ReadFile(dist_ / sums_name);
  EXPECT_NE(sums.find("  " + zip_.filename().string() + "\n"), std::string::npos) << sums;
  EXPECT_NE(sums.find("  " + manifest_name + "\n"), std::string::npos) << sums;
  auto check = kit::Run({"sha256sum", "--check", "--strict", sums_name}, dist_);
  EXPECT_EQ(check.exit_code, 0) << check.both();
}

TEST_F(ReleaseArchive, BinaryIsStrippedAndNeedsOnlyBaseLibraries) {
  twtest::TempDir unpacked("tw-kit-release");
  path binary = Unpack(unpacked);
  ASSERT_TRUE(kit::fs::exists(binary));

  // Direct needs: glibc alone, as for a Go provider.
  const std::set<std::string> allowed = {"libc.so.6", "libm.so.6", "ld-linux-x86-64.so.2"};
  auto dynamic = kit::Run({"readelf", "-d", binary.string()}, unpacked.path());
  ASSERT_EQ(dynamic.exit_code, 0) << dynamic.both();
  std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
  std::set<std::string> needs;
  for (std::sregex_iterator it(dynamic.out.begin(), dynamic.out.end(), needed), end; it != end;
       ++it) {
    needs.insert((*it)[1]);
  }
  EXPECT_FALSE(needs.empty());
  for (const auto& lib : needs) EXPECT_TRUE(allowed.count(lib)) << "needs " << lib;

  // Everything it loads, transitively, is found, and none of the libraries it links statically is
  // among it.
  auto ldd = kit::Run({"ldd", binary.string()}, unpacked.path());
  ASSERT_EQ(ldd.exit_code, 0) << ldd.both();
  EXPECT_EQ(ldd.out.find("not found"), std::string::npos) << ldd.out;
  EXPECT_FALSE(std::regex_search(
      ldd.out,
      std::regex("libgrpc|libgpr|libprotobuf|libabsl|libupb|libre2|libcares|"
                 "libaddress_sorting|libssl|libcrypto|libz\\.|libstdc\\+\\+|libgcc_s|libcurl")))
      << ldd.out;
  std::cout << "[ release ] " << kit::fs::file_size(binary) << " bytes; ldd:\n" << ldd.out;

  auto sections = kit::Run({"readelf", "-S", binary.string()}, unpacked.path());
  EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";
  EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << "carries debug information";
}

TEST_F(ReleaseArchive, TerraformInitInstallsItFromAPackedMirror) {
  TW_SKIP_WITHOUT_TERRAFORM();
  const std::string address =
      std::string(tidewarden::build::kRegistryHost) + "/tidewarden/tidewarden";
  twtest::TempDir home("tw-kit-home");
  path mirror = home.path() / "mirror";
  kit::fs::create_directories(mirror / address);
  kit::fs::copy_file(zip_, mirror / address / zip_.filename());

  tidewarden::sandbox::Emulator sandbox;
  std::string error;
  ASSERT_TRUE(sandbox.Start(&error)) << error;
  twtest::TempDir work("tw-kit-mirror");
  kit::fs::copy_file(kit::SourceDir() / "examples/provider/provider.tf",
                     work.path() / "provider.tf");
  // provider.tf has a provider block already: the sandbox's endpoints go into an override file.
  kit::WriteFile(work.path() / "main.tf",
                 "data \"tidewarden_organizations\" \"all\" {}\n\noutput \"first_organization\" {\n"
                 "  value = data.tidewarden_organizations.all.organizations[0].name\n}\n");
  kit::WriteFile(work.path() / "sandbox_override.tf",
                 "provider \"tidewarden\" {\n  api_url   = \"" + sandbox.api_url() +
                     "\"\n  token_url = \"" + sandbox.token_url() + "\"\n}\n");

  twtest::Terraform terraform(work.path());
  kit::PrivateHome(terraform, home.path());
  terraform.Env("TIDEWARDEN_API_KEY", "sandbox-key");
  kit::UseCliConfig(terraform, home.path() / "mirror.tfrc",
                    "provider_installation {\n  filesystem_mirror {\n    path    = \"" +
                        mirror.string() + "\"\n    include = [\"" + address +
                        "\"]\n  }\n  direct {\n    exclude = [\"" + address + "\"]\n  }\n}\n");
  twtest::Terraform offline = terraform;
  kit::Offline(offline);
  auto init = offline.Run({"init"});
  ASSERT_EQ(init.exitCode, 0) << init.Output();
  EXPECT_NE(init.out.find("Installing tidewarden/tidewarden v" + version_), std::string::npos)
      << init.out;
  EXPECT_TRUE(std::regex_search(kit::ReadFile(work.path() / ".terraform.lock.hcl"),
                                std::regex("\"h1:[A-Za-z0-9+/=]+\"")));

  auto apply = terraform.Run({"apply", "-auto-approve"});
  ASSERT_EQ(apply.exitCode, 0) << apply.Output();
  EXPECT_NE(apply.out.find("first_organization = \"Sandbox Org\""), std::string::npos) << apply.out;
}

}  // namespace
