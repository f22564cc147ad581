// The release set of `make release`: what the zips hold and for which machine, the checksums and
// manifest, the signature of the checksums, the notices and bills of materials against what the
// executables hold, `terraform providers lock` and `init` from a packed filesystem mirror, and
// the amd64 executable serving Terraform from a root that holds nothing but itself, /etc/hosts,
// /etc/resolv.conf and a CA bundle. Run by `make release-test` (scripts/release_test.sh), which
// names the set's folder in TW_RELEASE_DIR; without it (as in `make test`) they are skipped.
// The check of a set's own signature (scripts/verify_signature.sh) needs no set: it runs always.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "build_config.h"
#include "kit/kit_support.h"
#include "sandbox/emulator.h"
#include "support/test_ca.h"

namespace {

using kit::fs::path;

constexpr std::uint16_t kMachineX8664 = 62;
constexpr std::uint16_t kMachineAarch64 = 183;

struct Platform {
  std::string name;  // "linux_amd64"
  std::uint16_t machine;
};
const Platform kPlatforms[] = {{"linux_amd64", kMachineX8664}, {"linux_arm64", kMachineAarch64}};

// What the ELF header and program headers of a 64-bit little-endian executable say.
struct ElfFacts {
  bool elf64 = false;
  std::uint16_t machine = 0;
  bool interpreter = false;  // a PT_INTERP program header: the executable needs a loader
  bool dynamic = false;      // a PT_DYNAMIC one: it links shared objects
};

ElfFacts ReadElf(const path& file) {
  ElfFacts facts;
  const std::string bytes = kit::ReadFile(file);
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      static_cast<unsigned char>(bytes[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) {
    return std::uint32_t{u16(at)} | std::uint32_t{u16(at + 2)} << 16;
  };
  auto u64 = [&](std::size_t at) {
    return std::uint64_t{u32(at)} | std::uint64_t{u32(at + 4)} << 32;
  };
  if (bytes.size() < 64 ||
      bytes.compare(0, 4,
                    "\x7f"
                    "ELF") != 0 ||
      bytes[4] != 2 || bytes[5] != 1)
    return facts;
  facts.elf64 = true;
  facts.machine = u16(18);
  const std::uint64_t phoff = u64(32);
  const std::uint16_t phentsize = u16(54), phnum = u16(56);
  for (std::uint16_t i = 0; i < phnum; ++i) {
    const std::size_t at = phoff + std::size_t{i} * phentsize;
    if (at + 4 > bytes.size()) break;
    const std::uint32_t type = u32(at);
    if (type == 3) facts.interpreter = true;  // PT_INTERP
    if (type == 2) facts.dynamic = true;      // PT_DYNAMIC
  }
  return facts;
}

class ReleaseArchive : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dir = std::getenv("TW_RELEASE_DIR");
    if (dir == nullptr || *dir == '\0')
      GTEST_SKIP() << "TW_RELEASE_DIR not set (make release-test)";
    dist_ = dir;
    version_ = tidewarden::build::kVersion;
    for (const Platform& p : kPlatforms) ASSERT_TRUE(kit::fs::exists(Zip(p))) << Zip(p);
  }

  std::string Prefix() const { return "terraform-provider-tidewarden_" + version_; }
  path Zip(const Platform& p) const { return dist_ / (Prefix() + "_" + p.name + ".zip"); }
  std::string SumsName() const { return Prefix() + "_SHA256SUMS"; }
  path Bom(const Platform& p) const { return dist_ / (Prefix() + "_" + p.name + ".cdx.json"); }

  // The executable of one zip, unpacked into `into`.
  // One file of one zip, unpacked into `into`.
  path UnpackFile(const Platform& p, const std::string& name, const path& into) {
    auto r = kit::Run({"unzip", "-q", "-o", Zip(p).string(), name, "-d", into.string()}, into);
    EXPECT_EQ(r.exit_code, 0) << r.both();
    return into / name;
  }

  path Unpack(const Platform& p, const path& into) {
    auto r = kit::Run({"unzip", "-q", "-o", Zip(p).string(), "-d", into.string()}, into);
    EXPECT_EQ(r.exit_code, 0) << r.both();
    return into / ("terraform-provider-tidewarden_v" + version_);
  }

  path dist_;
  std::string version_;
};

TEST_F(ReleaseArchive, ZipsChecksumsAndManifestAreWhatTheRegistryTakes) {
  std::vector<std::string> listed;
  for (const Platform& p : kPlatforms) {
    auto list = kit::Run({"unzip", "-Z1", Zip(p).string()}, dist_);
    ASSERT_EQ(list.exit_code, 0) << list.both();
    // The executable at the root under the name Terraform looks for, the texts beside it.
    EXPECT_EQ(list.out,
              "terraform-provider-tidewarden_v" + version_ + "\nLICENSE\nTHIRD_PARTY_NOTICES\n")
        << p.name;
    listed.push_back(Zip(p).filename().string());
    listed.push_back(Bom(p).filename().string());
  }

  const std::string manifest_name = Prefix() + "_manifest.json";
  std::string manifest = kit::ReadFile(dist_ / manifest_name);
  EXPECT_EQ(manifest, kit::ReadFile(kit::SourceDir() / "terraform-registry-manifest.json"));
  EXPECT_EQ(std::regex_replace(manifest, std::regex("\\s"), ""),
            R"({"version":1,"metadata":{"protocol_versions":["6.0"]}})");
  listed.push_back(manifest_name);

  // Every file of the set, each once, in name order.
  std::string sums = kit::ReadFile(dist_ / SumsName());
  std::vector<std::string> names;
  std::regex line("^[0-9a-f]{64}  (\\S+)$");
  std::istringstream lines(sums);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    names.push_back(m[1]);
  }
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(names, listed) << sums;
  auto check = kit::Run({"sha256sum", "--check", "--strict", SumsName()}, dist_);
  EXPECT_EQ(check.exit_code, 0) << check.both();
}

TEST_F(ReleaseArchive, ExecutablesAreStaticStrippedAndOfTheirMachine) {
  for (const Platform& p : kPlatforms) {
    SCOPED_TRACE(p.name);
    twtest::TempDir unpacked("tw-kit-release");
    path binary = Unpack(p, unpacked.path());
    ASSERT_TRUE(kit::fs::exists(binary));

    const ElfFacts elf = ReadElf(binary);
    EXPECT_TRUE(elf.elf64);
    EXPECT_EQ(elf.machine, p.machine);
    EXPECT_FALSE(elf.interpreter) << "the executable names a loader";
    EXPECT_FALSE(elf.dynamic) << "the executable links shared objects";

    auto file = kit::Run({"file", "-b", binary.string()}, unpacked.path());
    EXPECT_NE(file.out.find("statically linked"), std::string::npos) << file.out;
    auto ldd = kit::Run({"ldd", binary.string()}, unpacked.path());
    EXPECT_NE(ldd.both().find("not a dynamic executable"), std::string::npos) << ldd.both();

    auto sections = kit::Run({"readelf", "-S", "-W", binary.string()}, unpacked.path());
    ASSERT_EQ(sections.exit_code, 0) << sections.both();
    EXPECT_EQ(sections.out.find(".symtab"), std::string::npos) << "not stripped";
    EXPECT_EQ(sections.out.find(".debug_info"), std::string::npos) << "carries debug information";
    std::cout << "[ release ] " << p.name << ": " << kit::fs::file_size(binary) << " bytes, "
              << file.out;
  }
}

// The texts beside each executable: the project's LICENSE as it is, and notices that hold, for
// every Debian package the bill of materials names (the packages the link took), its version,
// source package and its own copyright file whole; the bill's provider is this executable, and
// the executable names its version and commit in its package note.
TEST_F(ReleaseArchive, NoticesAndBillOfMaterialsNameWhatWasLinked) {
  const std::string commit = kit::Run({"git", "rev-parse", "HEAD"}, kit::SourceDir()).out;
  for (const Platform& p : kPlatforms) {
    SCOPED_TRACE(p.name);
    twtest::TempDir unpacked("tw-kit-notices");
    EXPECT_EQ(kit::ReadFile(UnpackFile(p, "LICENSE", unpacked.path())),
              kit::ReadFile(kit::SourceDir() / "LICENSE"));
    const std::string notices =
        kit::ReadFile(UnpackFile(p, "THIRD_PARTY_NOTICES", unpacked.path()));
    const path binary = Unpack(p, unpacked.path());

    const nlohmann::json bom = nlohmann::json::parse(kit::ReadFile(Bom(p)));
    EXPECT_EQ(bom["specVersion"], "1.5");
    const nlohmann::json& provider = bom["metadata"]["component"];
    EXPECT_EQ(provider["name"], "terraform-provider-tidewarden");
    EXPECT_EQ(provider["version"], version_);
    auto sha = kit::Run({"sha256sum", binary.string()}, unpacked.path());
    EXPECT_EQ(provider["hashes"][0]["content"], sha.out.substr(0, 64));

    std::set<std::string> sources;
    ASSERT_FALSE(bom["components"].empty());
    for (const nlohmann::json& c : bom["components"]) {
      std::map<std::string, std::string> props;
      for (const nlohmann::json& prop : c["properties"]) props[prop["name"]] = prop["value"];
      const std::string package = c["name"], version = c["version"];
      SCOPED_TRACE(package);
      EXPECT_EQ(c["purl"], "pkg:deb/debian/" + package + "@" + version +
                               "?arch=" + props["debian:architecture"] + "&distro=debian-12");
      EXPECT_FALSE(c["licenses"].empty());
      sources.insert(props["debian:source"]);
      EXPECT_NE(notices.find(package + " " + version + " (source package " +
                             props["debian:source"] + " " + props["debian:source_version"] + ")"),
                std::string::npos);
      const std::string copyright = kit::ReadFile(path("/usr/share/doc") / package / "copyright");
      EXPECT_FALSE(copyright.empty());
      EXPECT_NE(notices.find(copyright.substr(0, copyright.find_last_not_of('\n') + 1)),
                std::string::npos)
          << "the notices lack the copyright file of " << package;
    }
    // What a static C++ executable with TLS, HTTP/2 and protobuf cannot do without. zlib is on
    // the link's command line, but neither protobuf's lite runtime nor OpenSSL takes a member of
    // it, so it is rightly absent.
    // A cross build's C library and compiler runtime come from the toolchain's own rebuilds of
    // glibc and gcc-12.
    const bool cross = sources.count("cross-toolchain-base") > 0;
    for (const char* source :
         {cross ? "cross-toolchain-base" : "glibc", cross ? "gcc-12-cross" : "gcc-12", "openssl",
          "protobuf", "nghttp2", "c-ares"}) {
      EXPECT_TRUE(sources.count(source)) << source << " is not in the bill of materials";
    }
    EXPECT_NE(notices.find("The GNU C Library is licensed under the GNU Lesser General Public"),
              std::string::npos);
    EXPECT_NE(notices.find("at commit " + commit.substr(0, 40)), std::string::npos);

    auto note = kit::Run({"readelf", "-n", binary.string()}, unpacked.path());
    EXPECT_NE(note.out.find("FDO_PACKAGING_METADATA"), std::string::npos) << note.out;
    EXPECT_NE(note.out.find("\"name\":\"terraform-provider-tidewarden\",\"version\":\"" + version_ +
                            "\""),
              std::string::npos)
        << note.out;
    EXPECT_NE(note.out.find("\"commit\":\"" + commit.substr(0, 40) + "\""), std::string::npos)
        << note.out;
  }
}

// Signed with a key made here and thrown away, the way a publisher signs with theirs (RSA: the
// Registry takes RSA or DSA keys).
TEST_F(ReleaseArchive, ChecksumsSignatureVerifiesWithTheKeyThatMadeIt) {
  twtest::TempDir gnupg("tw-kit-gnupg");
  kit::fs::permissions(gnupg.path(), kit::fs::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> env = {
      {"GNUPGHOME", gnupg.path().string()}, {"GPG_FINGERPRINT", std::nullopt}};
  struct AgentStop {
    std::map<std::string, std::optional<std::string>> env;
    path dir;
    ~AgentStop() { kit::Run({"gpgconf", "--kill", "gpg-agent"}, dir, env); }
  } agent_stop{env, gnupg.path()};
  auto made =
      kit::Run({"gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                "tidewarden release test <release-test@example.invalid>", "rsa3072", "sign", "1d"},
               gnupg.path(), env);
  ASSERT_EQ(made.exit_code, 0) << made.both();
  auto keys =
      kit::Run({"gpg", "--batch", "--with-colons", "--list-secret-keys"}, gnupg.path(), env);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(keys.out, m, std::regex("\nfpr:+([0-9A-F]{40}):"))) << keys.out;
  const std::string fingerprint = m[1];

  twtest::TempDir set("tw-kit-signed");
  for (const auto& entry : kit::fs::directory_iterator(dist_)) {
    if (entry.path().filename().string().starts_with(Prefix())) {
      kit::fs::copy_file(entry.path(), set.path() / entry.path().filename());
    }
  }
  const path sums = set.path() / SumsName();
  const path sig = set.path() / (SumsName() + ".sig");
  const std::string release = (kit::SourceDir() / "scripts/release.sh").string();
  auto signed_env = env;
  signed_env["GPG_FINGERPRINT"] = fingerprint;
  auto sign = kit::Run({"bash", release, "--sign", set.path().string()}, set.path(), signed_env);
  ASSERT_EQ(sign.exit_code, 0) << sign.both();
  ASSERT_TRUE(kit::fs::exists(sig)) << sign.both();
  // A detached binary signature, not an armored one: an OpenPGP signature packet.
  const std::string signature = kit::ReadFile(sig);
  ASSERT_FALSE(signature.empty());
  EXPECT_EQ(static_cast<unsigned char>(signature[0]) & 0x80, 0x80) << "not an OpenPGP packet";
  EXPECT_EQ(signature.find("BEGIN PGP"), std::string::npos) << "armored";

  auto verify =
      kit::Run({"gpg", "--batch", "--verify", sig.string(), sums.string()}, set.path(), env);
  EXPECT_EQ(verify.exit_code, 0) << verify.both();
  EXPECT_NE(verify.both().find("Good signature"), std::string::npos) << verify.both();
  EXPECT_NE(verify.both().find(fingerprint), std::string::npos) << verify.both();

  // The signature holds for these sums only.
  std::ofstream(sums, std::ios::app)
      << "0000000000000000000000000000000000000000000000000000000000000000  extra.zip\n";
  auto tampered =
      kit::Run({"gpg", "--batch", "--verify", sig.string(), sums.string()}, set.path(), env);
  EXPECT_NE(tampered.exit_code, 0) << tampered.both();

  // Packing again without a key leaves no signature of other sums behind.
  auto unsigned_run = kit::Run({"bash", release, "--sign", set.path().string()}, set.path(), env);
  EXPECT_EQ(unsigned_run.exit_code, 0) << unsigned_run.both();
  EXPECT_FALSE(kit::fs::exists(sig));
}

TEST_F(ReleaseArchive, ProvidersLockRecordsBothPlatformsAndInitInstallsTheHosts) {
  TW_SKIP_WITHOUT_TERRAFORM();
  const std::string address =
      std::string(tidewarden::build::kRegistryHost) + "/tidewarden/tidewarden";
  twtest::TempDir home("tw-kit-home");
  path mirror = home.path() / "mirror";
  kit::fs::create_directories(mirror / address);
  for (const Platform& p : kPlatforms) {
    kit::fs::copy_file(Zip(p), mirror / address / Zip(p).filename());
  }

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

  auto lock = offline.Run({"providers", "lock", "-fs-mirror=" + mirror.string(),
                           "-platform=linux_amd64", "-platform=linux_arm64"});
  ASSERT_EQ(lock.exitCode, 0) << lock.Output();
  const std::string lock_file = kit::ReadFile(work.path() / ".terraform.lock.hcl");
  std::regex h1("\"h1:[A-Za-z0-9+/=]+\"");
  const auto hashes = std::distance(std::sregex_iterator(lock_file.begin(), lock_file.end(), h1),
                                    std::sregex_iterator());
  EXPECT_EQ(hashes, 2) << lock_file;

  auto init = offline.Run({"init"});
  ASSERT_EQ(init.exitCode, 0) << init.Output();
  EXPECT_NE(init.out.find("Installing tidewarden/tidewarden v" + version_), std::string::npos)
      << init.out;
  EXPECT_EQ(init.Output().find("Incomplete lock file information"), std::string::npos)
      << init.Output();
  EXPECT_TRUE(kit::fs::exists(work.path() / ".terraform/providers" / address / version_ /
                              "linux_amd64" / ("terraform-provider-tidewarden_v" + version_)));
  EXPECT_EQ(kit::ReadFile(work.path() / ".terraform.lock.hcl"), lock_file)
      << "init changed the lock file";

  auto apply = terraform.Run({"apply", "-auto-approve"});
  ASSERT_EQ(apply.exitCode, 0) << apply.Output();
  EXPECT_NE(apply.out.find("first_organization = \"Sandbox Org\""), std::string::npos) << apply.out;
}

// Terraform starts the amd64 executable through a wrapper that closes it into a root holding
// only itself, /etc/hosts, /etc/resolv.conf and a CA bundle: no C library, no loader, no
// name-service modules, no openssl.cnf. The sandbox is reached over HTTPS by a name that only
// that root's /etc/hosts knows.
TEST_F(ReleaseArchive, ServesPlanAndApplyFromAnEmptyRoot) {
  TW_SKIP_WITHOUT_TERRAFORM();
  std::string error;
  std::unique_ptr<twtest::TestCA> ca = twtest::TestCA::Create(&error);
  ASSERT_NE(ca, nullptr) << error;
  tidewarden::sandbox::EmulatorOptions options;
  options.tls = tidewarden::sandbox::TlsConfig{ca->server_cert_file(), ca->server_key_file()};
  tidewarden::sandbox::Emulator sandbox(options);
  ASSERT_TRUE(sandbox.Start(&error)) << error;

  twtest::TempDir dir("tw-kit-root");
  const path root = dir.path() / "root";
  kit::fs::create_directories(root);
  // Only the executable goes into the root: the zip's licence and notices are text for people.
  kit::fs::create_directories(dir.path() / "unpacked");
  const path binary = Unpack(kPlatforms[0], dir.path() / "unpacked");
  kit::fs::rename(binary, root / "terraform-provider-tidewarden");
  kit::WriteFile(root / "etc/hosts", "127.0.0.1 localhost\n127.0.0.1 api.tidewarden.test\n");
  kit::WriteFile(root / "etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
  const path bundle = root / "etc/ssl/certs/ca-certificates.crt";
  kit::WriteFile(bundle, ca->ca_cert_pem());

  // As root, chroot; otherwise a user namespace whose root may chroot.
  const path plugins = dir.path() / "plugins";
  const std::string enter = ::geteuid() == 0
                                ? "exec /usr/sbin/chroot \"" + root.string() + "\""
                                : "exec unshare --map-root-user --root=\"" + root.string() + "\"";
  kit::WriteFile(plugins / "terraform-provider-tidewarden",
                 "#!/bin/sh\n" + enter + " /terraform-provider-tidewarden \"$@\"\n");
  kit::fs::permissions(plugins / "terraform-provider-tidewarden", kit::fs::perms::owner_all);
  auto probe = kit::Run({(plugins / "terraform-provider-tidewarden").string()}, dir.path());
  if (probe.both().find("This binary is a plugin") == std::string::npos) {
    GTEST_SKIP() << "cannot enter a root here (" << enter << "): " << probe.both();
  }
  std::set<std::string> held;
  for (const auto& entry : kit::fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) held.insert(kit::fs::relative(entry.path(), root).string());
  }
  ASSERT_EQ(held, (std::set<std::string>{"terraform-provider-tidewarden", "etc/hosts",
                                         "etc/resolv.conf", "etc/ssl/certs/ca-certificates.crt"}));

  const std::string api = "https://api.tidewarden.test:" + std::to_string(sandbox.port());
  twtest::TempDir work("tw-kit-root-work");
  kit::WriteFile(work.path() / "main.tf",
                 "terraform {\n  required_providers {\n    tidewarden = {\n      source = \"" +
                     twtest::ProviderSource() +
                     "\"\n    }\n  }\n}\n\n"
                     "provider \"tidewarden\" {\n  api_url   = \"" +
                     api + "/api/v1\"\n  token_url = \"" + api +
                     "/application/o/token/\"\n}\n\n"
                     "data \"tidewarden_zones\" \"all\" {}\n\n"
                     "resource \"tidewarden_project\" \"p\" {\n  organization_id = \"" +
                     sandbox.AnyOrganizationId() +
                     "\"\n  name = \"from an empty root\"\n  availability_zone = "
                     "data.tidewarden_zones.all.zones[0].name\n}\n\n"
                     "output \"project_status\" {\n  value = tidewarden_project.p.status\n}\n");
  twtest::Terraform terraform(work.path());
  terraform.DevOverride(twtest::ProviderSource(), plugins);
  terraform.Env("TIDEWARDEN_API_KEY", "sandbox-key");
  for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTPS_PROXY", "https_proxy",
                           "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    terraform.Env(name, std::nullopt);
  }

  auto plan = terraform.Run({"plan"});
  ASSERT_EQ(plan.exitCode, 0) << plan.Output();
  EXPECT_NE(plan.out.find("1 to add"), std::string::npos) << plan.out;
  auto apply = terraform.Run({"apply", "-auto-approve"});
  ASSERT_EQ(apply.exitCode, 0) << apply.Output();
  EXPECT_NE(apply.out.find("project_status = \"active\""), std::string::npos) << apply.out;
  ASSERT_EQ(sandbox.store().Projects().size(), 1u);
  EXPECT_EQ(sandbox.store().Projects()[0].name, "from an empty root");

  // Without any CA bundle, the error says how to name one.
  kit::fs::remove(bundle);
  auto refused = terraform.Run({"plan"});
  EXPECT_EQ(refused.exitCode, 1) << refused.Output();
  // Terraform wraps long details: compare with the line breaks taken out.
  const std::string flat = std::regex_replace(refused.Output(), std::regex(R"(\s+)"), " ");
  EXPECT_NE(flat.find("certificate signed by unknown authority (no CA bundle found on this system: "
                      "set SSL_CERT_FILE"),
            std::string::npos)
      << refused.Output();
  EXPECT_FALSE(kit::ShowsProviderFault(refused.Output())) << refused.Output();
}

// The notices and the bill of materials come from the link's map, and the inputs are checked:
// a small static link with lld (zlib and the C and C++ runtimes), described from its map; then
// a package recorded at another version before the build, and an archive changed after the link,
// each fail and name the input.
TEST(ReleaseBom, DescribesTheLinkFromItsMapAndNamesAnInputThatChanged) {
  twtest::TempDir build("tw-kit-bom");
  const path dir = build.path();
  kit::fs::create_directories(dir / "src");
  std::ofstream(dir / "main.cpp") << "#include <zlib.h>\n#include <cstdio>\n"
                                     "int main() { std::puts(zlibVersion()); }\n";
  auto cc = kit::Run({"c++", "-c", "main.cpp", "-o", "main.o"}, dir);
  ASSERT_EQ(cc.exit_code, 0) << cc.both();
  auto link =
      kit::Run({"c++", "-static", "-fuse-ld=lld", "-Wl,-Map=src/terraform-provider-tidewarden.map",
                "main.o", "-o", "src/terraform-provider-tidewarden", "-lz"},
               dir);
  ASSERT_EQ(link.exit_code, 0) << link.both();
  std::ofstream(dir / "CMakeCache.txt") << "CMAKE_CXX_COMPILER:FILEPATH=/usr/bin/c++\n";

  const std::string bom_py = (kit::SourceDir() / "scripts/release_bom.py").string();
  auto describe = [&](const path& snapshot) {
    return kit::Run({"python3",
                     bom_py,
                     "describe",
                     "--build-dir",
                     dir.string(),
                     "--executable",
                     (dir / "src/terraform-provider-tidewarden").string(),
                     "--platform",
                     "linux_amd64",
                     "--version",
                     "9.9.9",
                     "--commit",
                     std::string(40, 'c'),
                     "--epoch",
                     "1700000000",
                     "--license",
                     (kit::SourceDir() / "LICENSE").string(),
                     "--snapshot",
                     snapshot.string(),
                     "--notices",
                     (dir / "NOTICES").string(),
                     "--bom",
                     (dir / "bom.json").string()},
                    dir);
  };
  auto snap = kit::Run({"python3", bom_py, "snapshot", (dir / "before.json").string()}, dir);
  ASSERT_EQ(snap.exit_code, 0) << snap.both();
  auto described = describe(dir / "before.json");
  ASSERT_EQ(described.exit_code, 0) << described.both();

  const nlohmann::json bom = nlohmann::json::parse(kit::ReadFile(dir / "bom.json"));
  EXPECT_EQ(bom["metadata"]["component"]["licenses"][0]["license"]["id"], "MPL-2.0");
  std::map<std::string, std::string> qualified;  // source package -> NAME:ARCH
  std::map<std::string, std::string> versions;   // NAME:ARCH -> version
  for (const nlohmann::json& c : bom["components"]) {
    std::map<std::string, std::string> props;
    for (const nlohmann::json& prop : c["properties"]) props[prop["name"]] = prop["value"];
    const std::string q = props["debian:package"] + ":" + props["debian:architecture"];
    qualified[props["debian:source"]] = q;
    versions[q] = c["version"];
  }
  ASSERT_TRUE(qualified.count("zlib")) << bom.dump(1);
  ASSERT_TRUE(qualified.count("glibc")) << bom.dump(1);
  EXPECT_EQ(bom["metadata"]["tools"]["components"].size(), 3u);  // compiler, assembler, linker
  const std::string notices = kit::ReadFile(dir / "NOTICES");
  EXPECT_NE(notices.find(kit::ReadFile("/usr/share/doc/zlib1g-dev/copyright").substr(0, 200)),
            std::string::npos);

  // zlib's package at another version when the build began.
  const std::string zlib = qualified["zlib"];
  nlohmann::json before = nlohmann::json::parse(kit::ReadFile(dir / "before.json"));
  before["packages"][zlib] = "0.0-older";
  std::ofstream(dir / "older.json") << before.dump();
  auto changed = describe(dir / "older.json");
  EXPECT_EQ(changed.exit_code, 1);
  EXPECT_NE(changed.err.find(zlib + ": 0.0-older when the build began, " + versions[zlib] + " now"),
            std::string::npos)
      << changed.both();

  // An archive that no longer has the bytes the link took.
  nlohmann::json tampered = bom;
  for (nlohmann::json& c : tampered["components"]) {
    for (nlohmann::json& prop : c["properties"]) {
      if (prop["name"] != "tidewarden:linked_file_sha256") continue;
      std::string v = prop["value"];
      if (v.find("libz.a") == std::string::npos) continue;
      prop["value"] = v.substr(0, v.rfind(' ') + 1) + std::string(64, '0');
    }
  }
  std::ofstream(dir / "tampered.json") << tampered.dump();
  auto verify = kit::Run({"python3", bom_py, "verify", (dir / "tampered.json").string()}, dir);
  EXPECT_EQ(verify.exit_code, 1);
  EXPECT_NE(verify.err.find("libz.a (" + zlib + ") changed since the link"), std::string::npos)
      << verify.both();
  auto same = kit::Run({"python3", bom_py, "verify", (dir / "bom.json").string()}, dir);
  EXPECT_EQ(same.exit_code, 0) << same.both();
}

// A set's own signature: accepted only when gpg's VALIDSIG names GPG_FINGERPRINT, as the primary
// key or as the subkey that signed; a missing signature, one that no longer verifies, and one of
// another key of the keyring each fail with a message that says which. Throwaway keys (ed25519:
// made in milliseconds).
TEST(ReleaseSignatureCheck, AcceptsOnlyTheNamedKeysValidSignature) {
  twtest::TempDir gnupg("tw-kit-gnupg");
  kit::fs::permissions(gnupg.path(), kit::fs::perms::owner_all);
  std::map<std::string, std::optional<std::string>> env = {{"GNUPGHOME", gnupg.path().string()},
                                                           {"GPG_FINGERPRINT", std::nullopt}};
  struct AgentStop {
    std::map<std::string, std::optional<std::string>> env;
    path dir;
    ~AgentStop() { kit::Run({"gpgconf", "--kill", "gpg-agent"}, dir, env); }
  } agent_stop{env, gnupg.path()};
  auto gpg = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"gpg", "--batch", "--passphrase", ""});
    auto r = kit::Run(args, gnupg.path(), env);
    EXPECT_EQ(r.exit_code, 0) << r.both();
    return r;
  };
  auto fingerprints = [&](const std::string& uid) {
    auto r = gpg({"--with-colons", "--list-keys", uid});
    std::vector<std::string> fprs;
    std::regex fpr("\nfpr:+([0-9A-F]{40}):");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), fpr), end; it != end; ++it) {
      fprs.push_back((*it)[1]);
    }
    return fprs;
  };
  // The publisher's key: a primary key that only certifies, and a signing subkey.
  gpg({"--quick-gen-key", "publisher <publisher@example.invalid>", "ed25519", "cert", "1d"});
  const std::string primary = fingerprints("publisher@example.invalid").at(0);
  gpg({"--quick-add-key", primary, "ed25519", "sign", "1d"});
  const std::string subkey = fingerprints("publisher@example.invalid").at(1);
  // Another key of the same keyring, which gpg --verify alone would call good as well.
  gpg({"--quick-gen-key", "stranger <stranger@example.invalid>", "ed25519", "sign", "1d"});
  const std::string stranger = fingerprints("stranger@example.invalid").at(0);

  twtest::TempDir set("tw-kit-set");
  const path sums = set.path() / "terraform-provider-tidewarden_9.9.9_SHA256SUMS";
  const path sig = set.path() / (sums.filename().string() + ".sig");
  std::ofstream(sums) << std::string(64, '0')
                      << "  terraform-provider-tidewarden_9.9.9_linux_amd64.zip\n";
  auto check = [&](const std::string& fingerprint) {
    auto e = env;
    e["GPG_FINGERPRINT"] = fingerprint;
    return kit::Run(
        {"bash", (kit::SourceDir() / "scripts/verify_signature.sh").string(), set.path().string()},
        set.path(), e);
  };
  auto sign_with = [&](const std::string& key) {
    kit::fs::remove(sig);
    gpg({"--local-user", key + "!", "--detach-sign", "--output", sig.string(), sums.string()});
  };

  auto missing = check(primary);
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("SHA256SUMS.sig is missing: the set is not signed"), std::string::npos)
      << missing.both();

  sign_with(subkey);
  for (const std::string& named : {primary, subkey}) {
    auto ok = check(named);
    EXPECT_EQ(ok.exit_code, 0) << ok.both();
    EXPECT_NE(ok.out.find("is a valid signature by " + named), std::string::npos) << ok.both();
  }
  auto lower = check(primary.substr(0, 20) + " " + primary.substr(20));
  EXPECT_EQ(lower.exit_code, 0) << "a fingerprint written with a space" << lower.both();

  auto foreign = check(stranger);
  EXPECT_EQ(foreign.exit_code, 1);
  EXPECT_NE(foreign.err.find("is signed by key " + subkey + " (primary " + primary +
                             "), not by GPG_FINGERPRINT " + stranger),
            std::string::npos)
      << foreign.both();

  sign_with(stranger);
  auto other = check(primary);
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("is signed by key " + stranger), std::string::npos) << other.both();

  std::ofstream(sums, std::ios::app) << "changed after signing\n";
  auto bad = check(stranger);
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(
      bad.err.find("is not a valid signature of terraform-provider-tidewarden_9.9.9_SHA256SUMS "
                   "(BADSIG"),
      std::string::npos)
      << bad.both();
}

}  // namespace
