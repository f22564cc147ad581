// tidewarden_project under the real Terraform CLI: create, no-op plans, in-place updates,
// replacement, refresh of projects closed or removed elsewhere, import, failures of the API.
#include <gtest/gtest.h>

#include "e2e/scenario.h"

namespace twe2e {
namespace {

using nlohmann::json;

// Puts the given lines inside one tidewarden_project block named p whose organization is already
// set. The attributes come indented and without a last newline, because the closing "\n}\n" brings
// its own. {org} stays in the text as a placeholder: this function has no World to take the real
// id from.
std::string ProjectWith(const std::string& attributes) {
  return R"(
resource "tidewarden_project" "p" {
  organization_id = "{org}"
)" + attributes +
         "\n}\n";
}

// The id of the one project in Terraform's state, kept as {project}.
void RememberProject(World& w) {
  // Reads the resource from Terraform's state, not from the API's store, so the remembered id is
  // the one that the provider recorded.
  json v = w.Values("tidewarden_project.p");
  // A null here means that the resource is not in the state, and get<std::string>() below would
  // then throw. ASSERT_TRUE needs a function that returns void, and it leaves only this one: the
  // check that called it goes on with the old id.
  ASSERT_TRUE(v.is_object());
  // Overwrites the id remembered before. A check that still needs the old id, as after a
  // replacement, has to use it before it calls RememberProject.
  w.vars["project"] = v["id"].get<std::string>();
}

// Builds the scenarios as plain data before a test runs, when no organization or project id exists
// yet. That is why configurations and commands carry {org} and {project}, while the checks read
// w.vars once they run. The steps of a scenario build on each other: a step without .config goes
// on with the configuration of the step before it, and the state and the API's store carry over.
// With -detailed-exitcode Terraform ends with 0 for an empty plan and 2 for one with changes, so
// .exit = 2 stands beside the plans that must find something.
std::vector<Scenario> ProjectScenarios() {
  return {
      {"create_rename_alert_email_replace_destroy",
       {
           {.what = "create with the required attributes only",
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .says = {"Apply complete! Resources: 1 added, 0 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // Compares the whole body as text, so a field too many fails as surely as a
                  // wrong value. retention_days, alert_email and billing_reference were not
                  // configured and must be left out, not sent as null. The zone travels as its id,
                  // though the configuration gives its name.
                  EXPECT_EQ(w.Bodies("POST", kProjectsPath),
                            std::vector<std::string>{
                                R"({"auto_delete_after_retention":true,"availability_zone_id":")" +
                                w.vars["zone_de01_1"] +
                                R"(","immutable_storage":false,"name":"alpha"})"});
                  // Ties the create to the configured organization, which the body does not carry:
                  // it appears only in the path.
                  EXPECT_EQ(
                      w.Requests("POST", "/api/v1/organizations/" + w.vars["org"] + "/projects")
                          .size(),
                      1u);
                  // The later steps of this scenario build their request paths from this id, so it
                  // has to be kept here, at the first apply.
                  RememberProject(w);
                  json v = w.Values("tidewarden_project.p");
                  EXPECT_EQ(v["organization_id"], w.vars["org"]);
                  EXPECT_EQ(v["name"], "alpha");
                  // The state holds the name from the configuration, not the id that was sent. If
                  // the id were stored, the next plan would see a change of zone.
                  EXPECT_EQ(v["availability_zone"], "de01-1");
                  EXPECT_EQ(v["status"], "active");
                  EXPECT_EQ(v["retention_days"], 30);  // the platform's default
                  // This value and the next were not configured either, but unlike retention_days
                  // they were part of the POST body: the provider fills them in itself.
                  EXPECT_EQ(v["immutable_storage"], false);
                  EXPECT_EQ(v["auto_delete_after_retention"], true);
                  // An optional attribute that was never configured is null in the state, not "".
                  // The scenario empty_strings_stay_empty covers the other case.
                  EXPECT_TRUE(v["alert_email"].is_null());
                  EXPECT_TRUE(v["billing_reference"].is_null());
                }},
           {.what = "a second plan shows no changes",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes. Your infrastructure matches the configuration."}},
           {.what = "rename in place, retention_days left out",
            .config = ProjectWith("  name = \"beta\"\n  availability_zone = \"de01-1\""),
            .command = {"apply", "-auto-approve"},
            .says = {"tidewarden_project.p will be updated in-place",
                     R"(~ name = "alpha" -> "beta")",
                     "Apply complete! Resources: 0 added, 1 changed, 0 destroyed."},
            .never = {"must be replaced", "forces replacement"},
            .check =
                [](World& w) {
                  // The update sends the name and both optional texts each time, with null for an
                  // unset one, even when only the name changed. retention_days was left out of the
                  // configuration and must not appear here.
                  EXPECT_EQ(w.Bodies("PATCH", "/api/v1/projects/" + w.vars["project"]),
                            std::vector<std::string>{
                                R"({"alert_email":null,"billing_reference":null,"name":"beta"})"});
                  // The pattern takes in the close request too, which is also a POST. An update in
                  // place may neither create a project nor close one.
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                  json v = w.Values("tidewarden_project.p");
                  // The same id as after the create proves that the project was renamed and not
                  // swapped for a new one called "beta".
                  EXPECT_EQ(v["id"], w.vars["project"]);
                  EXPECT_EQ(v["name"], "beta");
                  // Left out of both the configuration and the PATCH, the retention must keep the
                  // value the API gave at creation, 30.
                  EXPECT_EQ(v["retention_days"], 30);
                }},
           {.what = "alert_email set",
            .config = ProjectWith("  name = \"beta\"\n  availability_zone = \"de01-1\"\n"
                                  "  alert_email = \"ops@example.com\""),
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 0 added, 1 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // The unchanged name goes along with the new address, because the body holds the
                  // editable fields and not just the difference.
                  EXPECT_EQ(
                      w.Bodies("PATCH", "/api/v1/projects/" + w.vars["project"]),
                      std::vector<std::string>{
                          R"({"alert_email":"ops@example.com","billing_reference":null,"name":"beta"})"});
                  EXPECT_EQ(w.Values("tidewarden_project.p")["alert_email"], "ops@example.com");
                }},
           {.what = "alert_email removed: JSON null on the wire",
            .config = ProjectWith("  name = \"beta\"\n  availability_zone = \"de01-1\""),
            .command = {"apply", "-auto-approve"},
            .says = {R"(- alert_email = "ops@example.com" -> null)",
                     "Resources: 0 added, 1 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // The same body as for the rename two steps earlier. Null has to be written out:
                  // a body that merely dropped alert_email would not tell the API to clear it.
                  EXPECT_EQ(w.Bodies("PATCH", "/api/v1/projects/" + w.vars["project"]),
                            std::vector<std::string>{
                                R"({"alert_email":null,"billing_reference":null,"name":"beta"})"});
                  EXPECT_TRUE(w.Values("tidewarden_project.p")["alert_email"].is_null());
                  // Looks at the API's own record. The state alone could show null while the
                  // project still kept the old address.
                  EXPECT_FALSE(w.api().store().FindProject(w.vars["project"])->alert_email);
                }},
           {.what = "a new zone plans a replacement",
            .config = ProjectWith("  name = \"beta\"\n  availability_zone = \"de01-2\""),
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project.p must be replaced",
                     R"(~ availability_zone = "de01-1" -> "de01-2" # forces replacement)",
                     "Plan: 1 to add, 0 to change, 1 to destroy."}},
           {.what = "the replacement closes the old project and creates a new one",
            .command = {"apply", "-auto-approve"},
            .says = {"Apply complete! Resources: 1 added, 0 changed, 1 destroyed."},
            .check =
                [](World& w) {
                  // w.vars["project"] is still the id of the old project at this point, so this
                  // counts the close of the one being replaced. Exactly one is allowed.
                  EXPECT_EQ(
                      w.Requests("POST", "/api/v1/projects/" + w.vars["project"] + "/close").size(),
                      1u);
                  // Closing changes the status and leaves the project in the store, so it can
                  // still be looked up by its old id.
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "closed");
                  json v = w.Values("tidewarden_project.p");
                  // A replacement must bring a new id. An equal one would mean that the old
                  // project had been changed in place.
                  EXPECT_NE(v["id"], w.vars["project"]);
                  EXPECT_EQ(v["availability_zone"], "de01-2");
                  // Has to come last, since the checks above need the old id. From here on
                  // {project} means the project in de01-2.
                  RememberProject(w);
                }},
           {.what = "destroy closes the project",
            .command = {"destroy", "-auto-approve"},
            .says = {"Destroy complete! Resources: 1 destroyed."},
            .check =
                [](World& w) {
                  // This is the new project, remembered at the end of the step before. With the
                  // old id the check would prove nothing, because that project was already closed
                  // by the replacement.
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "closed");
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                }},
       }},

      // An empty alert_email or billing_reference is sent as "", and the API's empty answer
      // must not turn it into null behind the plan's back.
      {"empty_strings_stay_empty",
       {
           {.what = "create with empty strings",
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"de01-1\"\n"
                                  "  alert_email = \"\"\n  billing_reference = \"\""),
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 1 added"},
            .check =
                [](World& w) {
                  // Both empty strings are in the body, whereas a create without these attributes
                  // leaves the two fields out. The provider must therefore tell "" from null when
                  // it builds the request.
                  EXPECT_EQ(
                      w.Bodies("POST", kProjectsPath),
                      std::vector<std::string>{
                          R"({"alert_email":"","auto_delete_after_retention":true,"availability_zone_id":")" +
                          w.vars["zone_de01_1"] +
                          R"(","billing_reference":"","immutable_storage":false,"name":"alpha"})"});
                  json v = w.Values("tidewarden_project.p");
                  // Terraform rejects a result that differs from a known planned value, so an
                  // answer turned into null would make the apply fail and not just this
                  // comparison.
                  EXPECT_EQ(v["alert_email"], "");
                  EXPECT_EQ(v["billing_reference"], "");
                  RememberProject(w);
                }},
           {.what = "no changes planned",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
           {.what = "a refresh keeps them",
            .command = {"apply", "-refresh-only", "-auto-approve"},
            .check =
                [](World& w) {
                  // A refresh rewrites the state from what the API reports. This is where "" could
                  // slip into null, and the plan in the next step would then offer to set it
                  // again.
                  EXPECT_EQ(w.Values("tidewarden_project.p")["alert_email"], "");
                  EXPECT_EQ(w.Values("tidewarden_project.p")["billing_reference"], "");
                }},
           {.what = "still no changes",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
           {.what = "removing them clears them",
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"de01-1\""),
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 0 added, 1 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // Going from "" to nothing is a real change: the plan counts one update, and the
                  // body carries null where the create carried "".
                  EXPECT_EQ(w.Bodies("PATCH", "/api/v1/projects/" + w.vars["project"]),
                            std::vector<std::string>{
                                R"({"alert_email":null,"billing_reference":null,"name":"alpha"})"});
                  json v = w.Values("tidewarden_project.p");
                  EXPECT_TRUE(v["alert_email"].is_null());
                  EXPECT_TRUE(v["billing_reference"].is_null());
                }},
           {.what = "and then nothing changes",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
       }},

      {"zone_lookup_failures",
       {
           {.what = "zone names are case-sensitive",
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"DE01-1\""),
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Zone lookup failed", R"(availability_zone = "DE01-1")",
                     R"(unknown availability zone "DE01-1")"},
            .check = [](World& w) { EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty()); }},
           {.what = "the first zone of that name is not active",
            .before =
                [](World& w) {
                  // Adds a second zone named ch01-1 behind the one that is in maintenance, so that
                  // the name alone matches two entries with different status.
                  tidewarden::sandbox::Zone z;
                  z.id = "ch-late";
                  z.name = "ch01-1";
                  // Active on purpose. A lookup that skipped the first match and took this zone
                  // would let the apply succeed, but the step expects exit code 1 and the message
                  // about maintenance.
                  z.status = "active";
                  w.api().store().PutZone(z);
                },
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"ch01-1\""),
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Zone lookup failed", R"(availability_zone = "ch01-1")",
                     R"(availability zone "ch01-1" is maintenance)"},
            .check = [](World& w) { EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty()); }},
           {.what = "the zone listing fails",
            .before =
                [](World& w) {
                  // The fault sits on the zone listing, which the provider needs before it can
                  // send a create, because the POST body takes the zone's id. It has no Times(1)
                  // as other faults here have, and no later step of this scenario needs the list.
                  w.api().AddFault("GET", "/api/v1/zones",
                                   tidewarden::sandbox::Fault::WithStatus(500, R"({"error":"boom"})"));
                },
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"de01-1\""),
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Zone lookup failed", R"(availability_zone = "de01-1")",
                     "tidewarden API: HTTP 500 (boom)"},
            .check =
                [](World& w) {
                  // A failed lookup must stop the apply before the create. The store is checked as
                  // well, and since it lasts through the scenario, this also covers the two
                  // refused applies before.
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                  EXPECT_TRUE(w.api().store().Projects().empty());
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                }},
       }},

      {"gone_outside_terraform",
       {
           {.what = "create",
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .check = RememberProject},
           {.what = "closed in the portal: planned anew",
            .before =
                [](World& w) { w.api().store().SetProjectStatus(w.vars["project"], "closed"); },
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project.p will be created",
                     "Plan: 1 to add, 0 to change, 0 to destroy."}},
           {.what = "a refresh leaves the state",
            .command = {"apply", "-refresh-only", "-auto-approve"},
            .check = [](World& w) { EXPECT_TRUE(w.Values("tidewarden_project.p").is_null()); }},
           {.what = "created again",
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 1 added"},
            .check = RememberProject},
           {.what = "destroy of a project the API no longer knows",
            .before = [](World& w) { w.api().store().RemoveProject(w.vars["project"]); },
            .command = {"destroy", "-auto-approve", "-refresh=false"},
            .says = {"Destroy complete! Resources: 1 destroyed."},
            .check =
                [](World& w) {
                  // The close is still sent, once, and the API's answer that it does not know the
                  // project counts as done. The step needs -refresh=false: a refresh would first
                  // drop the project from the state, and destroy would have nothing left to close.
                  EXPECT_EQ(
                      w.Requests("POST", "/api/v1/projects/" + w.vars["project"] + "/close").size(),
                      1u);
                  EXPECT_TRUE(w.Values("tidewarden_project.p").is_null());
                }},
       }},

      {"import",
       {
           {.what = "an unknown id",
            .config = kProject,
            .command = {"import", "tidewarden_project.p", "no-such-project"},
            .exit = 1,
            .says = {"Cannot import non-existent remote object"}},
           {.what = "an empty id is the user's mistake, and asks nothing of the API",
            .command = {"import", "tidewarden_project.p", ""},
            .exit = 1,
            .says = {"Error: Empty Import ID", R"(The import id is empty (""))",
                     "A project is imported by its id, the UUID the portal shows"},
            .never = {"fault in the provider"},
            .check = [](World& w) { EXPECT_TRUE(w.api().requests().empty()); }},
           {.what = "an existing project: the zone's name comes from the zones list",
            .before = [](World& w) { w.vars["project"] = w.api().NewProject("alpha").id; },
            .command = {"import", "tidewarden_project.p", "{project}"},
            .says = {"Import successful!"},
            .check =
                [](World& w) {
                  // The API reports a project's zone by id only, so the read after an import has
                  // to fetch the list to find the name. One request must be enough.
                  EXPECT_EQ(w.Requests("GET", "/api/v1/zones").size(), 1u);
                  json v = w.Values("tidewarden_project.p");
                  EXPECT_EQ(v["id"], w.vars["project"]);
                  EXPECT_EQ(v["organization_id"], w.vars["org"]);
                  EXPECT_EQ(v["name"], "alpha");
                  // The state must hold the name, as after a create. With an id here the
                  // configuration's "de01-1" would look like a change of zone, and the plan would
                  // replace the imported project.
                  EXPECT_EQ(v["availability_zone"], "de01-1");
                  EXPECT_EQ(v["status"], "active");
                  EXPECT_EQ(v["immutable_storage"], false);
                  EXPECT_EQ(v["retention_days"], 30);
                  // The API does not report it: the configuration will say.
                  EXPECT_TRUE(v["auto_delete_after_retention"].is_null());
                }},
           {.what = "the plan that follows has nothing to do, and claims nothing for "
                    "auto_delete_after_retention",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes. Your infrastructure matches the configuration."},
            .never = {"auto_delete_after_retention"},
            .check =
                [](World& w) {
                  // The zone's name is already in the state, so the refresh for this plan does
                  // without the list. Only an import, which starts with no name, has to ask for
                  // it.
                  EXPECT_TRUE(w.Requests("GET", "/api/v1/zones").empty());
                  EXPECT_TRUE(w.Requests("PATCH", ".*").empty());
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                }},
       }},

      {"import_into_another_zone",
       {
           {.what = "import a project of de01-1 under a configuration naming de01-2",
            .before = [](World& w) { w.vars["project"] = w.api().NewProject("alpha").id; },
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"de01-2\""),
            .command = {"import", "tidewarden_project.p", "{project}"},
            .says = {"Import successful!"},
            .check =
                [](World& w) {
                  // The state records where the project really is, not what the configuration asks
                  // for. Otherwise the next plan would find nothing to do and hide the difference.
                  EXPECT_EQ(w.Values("tidewarden_project.p")["availability_zone"], "de01-1");
                }},
           {.what = "a real change of zone still replaces the project",
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project.p must be replaced",
                     R"(~ availability_zone = "de01-1" -> "de01-2" # forces replacement)",
                     "+ auto_delete_after_retention = true",
                     "Plan: 1 to add, 0 to change, 1 to destroy."},
            .never = {"auto_delete_after_retention = true # forces replacement"}},
           {.what = "the replacement is a project Terraform created",
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 1 added, 0 changed, 1 destroyed."},
            .check =
                [](World& w) {
                  // No step has called RememberProject since the import, so this is still the id
                  // of the imported project, which the replacement must have closed.
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "closed");
                  // The import left this null because the API does not report it. The new project
                  // was created by Terraform, so the value it was created with is known, and the
                  // next step relies on that: a change from true to false must replace the
                  // project.
                  EXPECT_EQ(w.Values("tidewarden_project.p")["auto_delete_after_retention"], true);
                }},
           {.what = "so a change of the value it was created with replaces it again: nothing of "
                    "the adopted project's assumptions came over",
            .config = ProjectWith("  name = \"alpha\"\n  availability_zone = \"de01-2\"\n"
                                  "  auto_delete_after_retention = false"),
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project.p must be replaced",
                     "auto_delete_after_retention = true -> false # forces replacement"}},
       }},

      {"import_zone_id_no_listed_zone_has",
       {
           {.what = "import a project whose zone the list does not have",
            .before =
                [](World& w) {
                  // p is a local object, so the new zone id reaches the API's store only through
                  // PutProject below. The project's own id stays the same, and the import uses it.
                  tidewarden::sandbox::Project p = w.api().NewProject("alpha");
                  // This id must belong to no zone in the list. If one had it, the import would
                  // find a name and the null expected below would not appear.
                  p.availability_zone_id = "retired-zone";
                  w.api().store().PutProject(p);
                  w.vars["project"] = p.id;
                },
            .config = kProject,
            .command = {"import", "tidewarden_project.p", "{project}"},
            .says = {"Import successful!"},
            .check =
                [](World& w) {
                  // The list is asked once, and an id without a match is no error: the import
                  // succeeds and leaves the zone null, to be settled by the configuration.
                  EXPECT_EQ(w.Requests("GET", "/api/v1/zones").size(), 1u);
                  EXPECT_TRUE(w.Values("tidewarden_project.p")["availability_zone"].is_null());
                }},
           {.what = "the configured zone is adopted in place",
            .command = {"plan", "-detailed-exitcode"},
            .exit = 2,
            .says = {"tidewarden_project.p will be updated in-place",
                     R"(+ availability_zone = "de01-1")",
                     "Plan: 0 to add, 1 to change, 0 to destroy."},
            .never = {"must be replaced", "forces replacement"}},
           {.what = "apply records it without a request",
            .command = {"apply", "-auto-approve"},
            .says = {"Resources: 0 added, 1 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // Terraform reports one change, yet nothing is sent. Only the state gains the
                  // configured name, since the API offers no zone of that id to compare it with.
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                  EXPECT_TRUE(w.Requests("PATCH", "/api/v1/.*").empty());
                  // Still active under the same id: going from null to "de01-1" must not be taken
                  // for a move, which would close the project and create another.
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "active");
                  EXPECT_EQ(w.Values("tidewarden_project.p")["availability_zone"], "de01-1");
                }},
           {.what = "no changes after",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
       }},

      {"import_zone_listing_fails",
       {
           {.what = "the read after the import cannot list the zones",
            .before =
                [](World& w) {
                  // The project must exist, or the import would stop at "Cannot import
                  // non-existent remote object" before it got as far as the zones.
                  w.vars["project"] = w.api().NewProject("alpha").id;
                  // Times(1) uses the fault up in this step, so that the import in the next one
                  // gets its list. It also shows that the read does not simply try again: a second
                  // request would be answered and the import would succeed.
                  w.api().AddFault(
                      "GET", "/api/v1/zones",
                      tidewarden::sandbox::Fault::WithStatus(500, R"({"error":"boom"})").Times(1));
                },
            .config = kProject,
            .command = {"import", "tidewarden_project.p", "{project}"},
            .exit = 1,
            .says = {"Error: Read failed", "tidewarden API: HTTP 500 (boom)"},
            .never = {"Import successful!"},
            .check = [](World& w) { EXPECT_TRUE(w.Values("tidewarden_project.p").is_null()); }},
           {.what = "once the list answers, the import succeeds",
            .command = {"import", "tidewarden_project.p", "{project}"},
            .says = {"Import successful!"},
            .check =
                [](World& w) {
                  // The same address can be imported again only because the failed attempt left
                  // nothing in the state; Terraform refuses to import over a resource it already
                  // holds.
                  EXPECT_EQ(w.Values("tidewarden_project.p")["availability_zone"], "de01-1");
                }},
       }},

      {"import_block_generates_config",
       {
           {.what = "plan with -generate-config-out writes the zone's name",
            .before = [](World& w) { w.vars["project"] = w.api().NewProject("alpha").id; },
            .config = "import {\n  to = tidewarden_project.p\n  id = \"{project}\"\n}\n",
            .command = {"plan", "-generate-config-out=generated.tf"},
            .says = {"tidewarden_project.p will be imported",
                     "Plan: 1 to import, 0 to add, 0 to change, 0 to destroy."},
            .never = {"must be replaced", "forces replacement", "will be updated in-place"},
            .check =
                [](World& w) {
                  // Terraform lines up the equals signs in generated files, so the text goes
                  // through Squeeze before it is searched for a pattern with single spaces.
                  const std::string generated = Squeeze(w.File("generated.tf"));
                  // The name must stand in the generated file, not the id. The file becomes the
                  // configuration of the next step, and a zone id there would not match any name.
                  EXPECT_NE(generated.find(R"(availability_zone = "de01-1")"), std::string::npos)
                      << generated;
                  EXPECT_NE(generated.find("organization_id = \"" + w.vars["org"] + "\""),
                            std::string::npos)
                      << generated;
                  // Planning an import only reads: it must neither create a project nor close one.
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                }},
           {.what = "apply imports and adopts, the project stays active",
            .command = {"apply", "-auto-approve"},
            .says = {"Apply complete! Resources: 1 imported, 0 added, 0 changed, 0 destroyed."},
            .check =
                [](World& w) {
                  // The resource block now comes from generated.tf, written by the plan before.
                  // Adopting the project must not lead to a create or a close.
                  EXPECT_TRUE(w.Requests("POST", "/api/v1/.*").empty());
                  EXPECT_EQ(w.api().store().FindProject(w.vars["project"])->status, "active");
                  json v = w.Values("tidewarden_project.p");
                  EXPECT_EQ(v["id"], w.vars["project"]);
                  EXPECT_EQ(v["availability_zone"], "de01-1");
                  // Importing by block leaves the same gap as the import command: the API does not
                  // report this value, so the state claims none, and the next plan must still be
                  // empty.
                  EXPECT_TRUE(v["auto_delete_after_retention"].is_null());
                }},
           {.what = "and nothing is left to do",
            .command = {"plan", "-detailed-exitcode"},
            .says = {"No changes."}},
       }},

      {"api_failures",
       {
           {.what = "create refused",
            .before =
                [](World& w) {
                  // Refuses only the first create. The next step applies the same configuration
                  // without a fault and must then succeed.
                  w.api().AddFault(
                      "POST", kProjectsPath,
                      tidewarden::sandbox::Fault::WithStatus(500, R"({"error":"db"})").Times(1));
                },
            .config = kProject,
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Create failed", "tidewarden API: HTTP 500 (db)"},
            .check = [](World& w) { EXPECT_TRUE(w.Values("tidewarden_project.p").is_null()); }},
           {.what = "create", .command = {"apply", "-auto-approve"}, .check = RememberProject},
           {.what = "refresh fails",
            .before =
                [](World& w) {
                  // Hits the read that refreshes the project before planning. Times(1) matters for
                  // the next step, whose own refresh has to work so that its apply gets as far as
                  // the PATCH.
                  w.api().AddFault(
                      "GET", "/api/v1/projects/.*",
                      tidewarden::sandbox::Fault::WithStatus(500, R"({"error":"db"})").Times(1));
                },
            .command = {"plan"},
            .exit = 1,
            .says = {"Error: Read failed", "tidewarden API: HTTP 500 (db)"}},
           {.what = "update refused: the state keeps the old name",
            .before =
                [](World& w) {
                  // The refresh and the plan go through, and only the update itself is refused.
                  // The state must then keep "alpha": with "beta" recorded, a later plan would see
                  // no difference and the rename would be lost.
                  w.api().AddFault(
                      "PATCH", ".*",
                      tidewarden::sandbox::Fault::WithStatus(409, R"({"error":"conflict"})").Times(1));
                },
            .config = ProjectWith("  name = \"beta\"\n  availability_zone = \"de01-1\""),
            .command = {"apply", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Update failed", "tidewarden API: HTTP 409 (conflict)"},
            .check =
                [](World& w) { EXPECT_EQ(w.Values("tidewarden_project.p")["name"], "alpha"); }},
           {.what = "close refused: the project stays in the state",
            .before =
                [](World& w) {
                  // The pattern matches only the close request, so the refresh before the destroy
                  // still works and the failure comes from the close itself.
                  w.api().AddFault(
                      "POST", ".*/close",
                      tidewarden::sandbox::Fault::WithStatus(409, R"({"error":"busy"})").Times(1));
                },
            .command = {"destroy", "-auto-approve"},
            .exit = 1,
            .says = {"Error: Close failed", "tidewarden API: HTTP 409 (busy)"},
            .check =
                [](World& w) {
                  // If a refused close removed the project from the state, it would live on at the
                  // API with Terraform no longer knowing it, and no later destroy could close it.
                  EXPECT_EQ(w.Values("tidewarden_project.p")["id"], w.vars["project"]);
                }},
       }},
  };
}

// Empty, since a scenario brings its own steps and checks. Each parameter becomes one test, so a
// failure in one scenario does not stop the others.
class ProjectScenarioTest : public testing::TestWithParam<Scenario> {};

TEST_P(ProjectScenarioTest, Run) { RunScenario(GetParam()); }

// GoogleTest wants the names of parameterised tests to be unique and made of letters, digits and
// underscores. Keep to that when adding a scenario.
INSTANTIATE_TEST_SUITE_P(Project, ProjectScenarioTest, testing::ValuesIn(ProjectScenarios()),
                         ScenarioName());

}  // namespace
}  // namespace twe2e
