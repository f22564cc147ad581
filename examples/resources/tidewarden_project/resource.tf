# The organization that owns the project, by the name the portal shows for it. Set it in a
# terraform.tfvars file (organization_name = "...") or with -var; the sandbox's is "Sandbox Org".
variable "organization_name" {
  type        = string
  description = "The name of the organization that owns the project, as the portal shows it."
}

data "tidewarden_organizations" "mine" {}

locals {
  # The organization by its name, not by its place in the list, whose order is the API's. The
  # list is null, not empty, when the account sees no organization at all.
  organization_id = one([
    for org in coalesce(data.tidewarden_organizations.mine.organizations, []) :
    org.id if org.name == var.organization_name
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

  lifecycle {
    precondition {
      condition     = local.organization_id != null
      error_message = "The API key sees no organization named \"${var.organization_name}\": set organization_name to a name that the tidewarden_organizations data source lists."
    }
  }
}

# Changed in place: name, alert_email, billing_reference.
# Changing any of organization_id, availability_zone, immutable_storage, retention_days or
# auto_delete_after_retention replaces the project: Terraform closes the old one and creates a
# new one.
