data "tidewarden_organizations" "mine" {}

locals {
  # The organization by its name as the portal shows it ("Sandbox Org" is the sandbox's), not by
  # its place in the list, whose order is the API's.
  organization_id = one([
    for org in data.tidewarden_organizations.mine.organizations : org.id if org.name == "Sandbox Org"
  ])
}

resource "tidewarden_project" "example" {
  organization_id   = local.organization_id
  name              = "nightly-backups"
  availability_zone = "de01-1" # a zone's name, see tidewarden_zones

  alert_email       = "ops@example.com"
  billing_reference = "CC-4711"

  immutable_storage           = true
  retention_days              = 30
  auto_delete_after_retention = true
}

# Changed in place: name, alert_email, billing_reference.
# Changing any of organization_id, availability_zone, immutable_storage, retention_days or
# auto_delete_after_retention replaces the project: Terraform closes the old one and creates a
# new one.
