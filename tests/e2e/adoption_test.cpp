// Projects made outside Terraform and adopted, under the real Terraform CLI, by the import
// command or by an import block with generated configuration. The API never reports a project's
// auto_delete_after_retention, so after an import only the configuration speaks of it. Whatever
// the project really has, and whatever the configuration says (nothing, true, false, and then
// something else), no plan replaces an adopted project, which would close it, and the state ends
// with what the configuration says. A project that Terraform created still plans a replacement
// when the value changes. The cases share one working directory, one resource each.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using nlohmann::json;

// One adopted project: the value it really has, what the configuration says first and then.
struct Adopted {
  std::string name;  // of the resource and of the project
  bool real;
  std::optional<bool> first;  // nullopt: left out
  std::optional<bool> later;
};

const std::vector<Adopted>& AdoptedProjects() {
  static const std::vector<Adopted> projects = {
      {"true_unset", true, std::nullopt, true},  {"true_true", true, true, false},
      {"true_false", true, false, std::nullopt}, {"false_unset", false, std::nullopt, false},
      {"false_true", false, true, false},        {"false_false", false, false, std::nullopt},
  };
  return projects;
}

std::string Bool(std::optional<bool> v) { return !v ? "null" : *v ? "true" : "false"; }

// What the state must hold: the configured value; one left out later keeps the recorded one.
json Expected(const Adopted& a, bool later) {
  std::optional<bool> v = later && a.later ? a.later : a.first;
  return v ? json(*v) : json(nullptr);
}

std::string ProjectBlock(const std::string& name, const std::string& zone,
                         std::optional<bool> auto_delete) {
  std::string block = "resource \"tidewarden_project\" \"" + name +
                      "\" {\n  organization_id = \"{org}\"\n  name = \"" + name +
                      "\"\n  availability_zone = \"" + zone + "\"\n";
  if (auto_delete) block += "  auto_delete_after_retention = " + Bool(auto_delete) + "\n";
  return block + "}\n";
}

// The adopted projects, made in the portal: ids in {id_<name>}.
void MakeAdoptedProjects(World& w) {
  for (const Adopted& a : AdoptedProjects()) {
    tidewarden::sandbox::Project p = w.api().NewProject(a.name);
    p.auto_delete_after_retention = a.real;
    w.api().store().PutProject(p);
    w.vars["id_" + a.name] = p.id;
  }
}

// Every adopted project is still active with its real value, and the state holds what the
// configuration said; the API saw no create, no update and no close of an adopted project.
void ExpectAdopted(World& w, bool later) {
  for (const Adopted& a : AdoptedProjects()) {
    SCOPED_TRACE(a.name);
    const std::string id = w.vars["id_" + a.name];
    auto stored = w.api().store().FindProject(id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->status, "active");
    EXPECT_EQ(stored->auto_delete_after_retention, a.real);
    json v = w.Values("tidewarden_project." + a.name);
    EXPECT_EQ(v["id"], id);
    EXPECT_EQ(v["auto_delete_after_retention"], Expected(a, later));
    EXPECT_TRUE(w.Requests("PATCH", "/api/v1/projects/" + id).empty());
    EXPECT_TRUE(w.Requests("POST", "/api/v1/projects/" + id + "/close").empty());
  }
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// By the import command, into a configuration that already states the first values. Beside the
// adopted projects: one whose zone no listed zone has (its configured zone is recorded, then
// corrected, in place) and one that Terraform creates (replaced when its value changes).
std::string CommandConfig(bool later) {
  std::string config;
  for (const Adopted& a : AdoptedProjects()) {
    config += ProjectBlock(a.name, "de01-1", later ? a.later : a.first);
  }
  config += ProjectBlock("unlisted_zone", later ? "de01-2" : "de01-1", std::nullopt);
  config += ProjectBlock("made", "de01-1", !later);
  return config;
}

Scenario ByImportCommand() {
  Scenario s{"adopted_by_import_command", {}};
  std::vector<std::string> names = {"unlisted_zone"};
  for (const Adopted& a : AdoptedProjects()) names.push_back(a.name);
  for (const std::string& name : names) {
    Step import{.what = "import " + name,
                .command = {"import", "tidewarden_project." + name, "{id_" + name + "}"},
                .says = {"Import successful!"},
                .check = [name](World& w) {
                  json v = w.Values("tidewarden_project." + name);
                  EXPECT_TRUE(v["auto_delete_after_retention"].is_null()) << "a value nobody knows";
                }};
    if (s.steps.empty()) {
      import.before = [](World & w) { MakeAdoptedProjects(w);
      tidewarden::sandbox::Project p = w.api().NewProject("unlisted_zone");
      p.availability_zone_id = "retired-zone";
      w.api().store().PutProject(p);
      w.vars["id_unlisted_zone"] = p.id;
    };
    import.config = CommandConfig(false);
  }
  s.steps.push_back(std::move(import));
}
s.steps.push_back({.what = "the first stated values and the unlisted zone are recorded in place",
                   .command = {"apply", "-auto-approve"},
                   .says = {"Apply complete! Resources: 1 added, 5 changed, 0 destroyed."},
                   .never = {"must be replaced", "forces replacement"},
                   .check = [](World& w) {
                     ExpectAdopted(w, false);
                     EXPECT_EQ(w.Values("tidewarden_project.unlisted_zone")["availability_zone"],
                               "de01-1");
                     EXPECT_EQ(w.Values("tidewarden_project.made")["auto_delete_after_retention"],
                               true);
                     w.vars["id_made"] =
                         w.Values("tidewarden_project.made")["id"].get<std::string>();
                   }});
s.steps.push_back(
    {.what = "later changes: only the project Terraform created is replaced",
     .config = CommandConfig(true),
     .command = {"apply", "-auto-approve"},
     .says = {"tidewarden_project.made must be replaced",
              "auto_delete_after_retention = true -> false # forces replacement",
              "Apply complete! Resources: 1 added, 5 changed, 1 destroyed."},
     .check = [](World& w) {
       EXPECT_EQ(Count(w.output(), "must be replaced"), 1u) << w.output();
       ExpectAdopted(w, true);
       EXPECT_EQ(w.Values("tidewarden_project.unlisted_zone")["availability_zone"], "de01-2");
       EXPECT_EQ(w.api().store().FindProject(w.vars["id_unlisted_zone"])->status, "active");
       EXPECT_EQ(w.api().store().FindProject(w.vars["id_made"])->status, "closed");
       EXPECT_EQ(w.Values("tidewarden_project.made")["auto_delete_after_retention"], false);
     }});
s.steps.push_back({.what = "then nothing is left to do",
                   .command = {"plan", "-detailed-exitcode"},
                   .says = {"No changes."}});
return s;
}  // namespace

// The generated configuration with each adopted project's value as the user then writes it.
std::string Stated(std::string generated, bool later) {
  for (const Adopted& a : AdoptedProjects()) {
    const std::string head = "resource \"tidewarden_project\" \"" + a.name + "\" {";
    const size_t start = generated.find(head);
    if (start == std::string::npos) continue;
    const size_t end = generated.find("\n}", start);
    const std::string block = generated.substr(start, end - start);
    const std::string value = Bool(later ? a.later : a.first);
    generated.replace(
        start, block.size(),
        std::regex_replace(block, std::regex(R"(auto_delete_after_retention\s*=\s*\w+)"),
                           "auto_delete_after_retention = " + value));
  }
  return generated;
}

Scenario ByImportBlock() {
  std::string imports;
  for (const Adopted& a : AdoptedProjects()) {
    imports +=
        "import {\n  to = tidewarden_project." + a.name + "\n  id = \"{id_" + a.name + "}\"\n}\n";
  }
  return {
      "adopted_by_import_block",
      {
          {.what = "plan -generate-config-out: nothing to replace, nothing invented",
           .before = MakeAdoptedProjects,
           .config = imports,
           .command = {"plan", "-generate-config-out=generated.tf"},
           .says = {"Plan: 6 to import, 0 to add, 0 to change, 0 to destroy."},
           .never = {"must be replaced", "forces replacement"},
           .check =
               [](World& w) {
                 const std::string generated = Squeeze(w.File("generated.tf"));
                 EXPECT_EQ(Count(generated, "auto_delete_after_retention = null"), 6u) << generated;
               }},
          {.what = "apply imports and claims no value",
           .command = {"apply", "-auto-approve"},
           .says = {"Apply complete! Resources: 6 imported, 0 added, 0 changed, 0 destroyed."},
           .check =
               [](World& w) {
                 for (const Adopted& a : AdoptedProjects()) {
                   EXPECT_TRUE(
                       w.Values("tidewarden_project." + a.name)["auto_delete_after_retention"]
                           .is_null())
                       << a.name;
                 }
               }},
          {.what = "the first stated values are recorded in place",
           .before =
               [](World& w) { w.WriteFile("generated.tf", Stated(w.File("generated.tf"), false)); },
           .command = {"apply", "-auto-approve"},
           .says = {"Apply complete! Resources: 0 added, 4 changed, 0 destroyed."},
           .never = {"must be replaced", "forces replacement"},
           .check = [](World& w) { ExpectAdopted(w, false); }},
          {.what = "and so are later changes",
           .before =
               [](World& w) { w.WriteFile("generated.tf", Stated(w.File("generated.tf"), true)); },
           .command = {"apply", "-auto-approve"},
           .says = {"Apply complete! Resources: 0 added, 4 changed, 0 destroyed."},
           .never = {"must be replaced", "forces replacement"},
           .check = [](World& w) { ExpectAdopted(w, true); }},
          {.what = "then nothing is left to do",
           .command = {"plan", "-detailed-exitcode"},
           .says = {"No changes."}},
      }};
}

// A change of auto_delete_after_retention on an adopted project shows as "update in-place" and
// "1 changed", though nothing is sent: plan and apply both warn that only the state takes it.
Scenario RecordedOnlyWarns() {
  const std::string warning = "Warning: Value recorded in the state only";
  return {"adopted_value_recorded_only_warns",
          {
              {.what = "import a project made in the portal",
               .before =
                   [](World& w) {
                     tidewarden::sandbox::Project p = w.api().NewProject("warned");
                     p.auto_delete_after_retention = true;
                     w.api().store().PutProject(p);
                     w.vars["id"] = p.id;
                   },
               .config = ProjectBlock("warned", "de01-1", std::nullopt),
               .command = {"import", "tidewarden_project.warned", "{id}"},
               .says = {"Import successful!"},
               .never = {warning}},
              {.what = "the plan of a stated value warns",
               .config = ProjectBlock("warned", "de01-1", false),
               .command = {"plan"},
               .says = {"update in-place", warning,
                        "auto_delete_after_retention of this imported project changes from null to "
                        "false in the Terraform state only: the API neither reports nor changes it",
                        "terraform apply -replace=ADDRESS"},
               .never = {"must be replaced"}},
              {.what = "and so does the apply, which sends nothing",
               .command = {"apply", "-auto-approve"},
               .says = {warning, "changes from null to false in the Terraform state only",
                        "Apply complete! Resources: 0 added, 1 changed, 0 destroyed."},
               .check =
                   [](World& w) {
                     EXPECT_TRUE(w.Requests("PATCH", "/api/v1/projects/.*").empty());
                     EXPECT_TRUE(
                         w.api().store().FindProject(w.vars["id"])->auto_delete_after_retention);
                     EXPECT_EQ(w.Values("tidewarden_project.warned")["auto_delete_after_retention"],
                               false);
                   }},
              {.what = "a later change warns again",
               .config = ProjectBlock("warned", "de01-1", true),
               .command = {"apply", "-auto-approve"},
               .says = {warning, "changes from false to true in the Terraform state only",
                        "Apply complete! Resources: 0 added, 1 changed, 0 destroyed."}},
              {.what = "with nothing to record, no warning",
               .command = {"plan", "-detailed-exitcode"},
               .says = {"No changes."},
               .never = {warning}},
          }};
}

// A closed project is not adopted: the import says so, by the command and by an import block,
// instead of Terraform's "non-existent remote object".
Scenario ClosedProjectImport() {
  const std::vector<std::string> says = {
      "Error: Cannot import a closed project",
      "Project \"{id}\" is closed: closed projects cannot be imported"};
  return {
      "import_of_a_closed_project",
      {
          {.what = "by the import command",
           .before =
               [](World& w) {
                 tidewarden::sandbox::Project p = w.api().NewProject("shut");
                 w.api().store().SetProjectStatus(p.id, "closed");
                 w.vars["id"] = p.id;
               },
           .config = ProjectBlock("shut", "de01-1", std::nullopt),
           .command = {"import", "tidewarden_project.shut", "{id}"},
           .exit = 1,
           .says = says,
           .never = {"non-existent", "Import successful!"},
           .check = [](World& w) { EXPECT_TRUE(w.Values("tidewarden_project.shut").is_null()); }},
          {.what = "by an import block",
           .config = "import {\n  to = tidewarden_project.shut\n  id = \"{id}\"\n}\n" +
                     ProjectBlock("shut", "de01-1", std::nullopt),
           .command = {"plan"},
           .exit = 1,
           .says = says,
           .never = {"non-existent"},
           .check =
               [](World& w) {
                 EXPECT_EQ(w.api().store().FindProject(w.vars["id"])->status, "closed");
                 EXPECT_TRUE(w.Requests("POST", kProjectsPath).empty());
               }},
      }};
}

class AdoptionScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(AdoptionScenarioTest, Run) { RunScenario(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Adoption, AdoptionScenarioTest,
                         testing::Values(ByImportCommand(), ByImportBlock(), RecordedOnlyWarns(),
                                         ClosedProjectImport()),
                         ScenarioName());

}  // namespace twe2e
}  // namespace twe2e
