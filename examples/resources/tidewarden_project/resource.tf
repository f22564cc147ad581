data "tidewarden_organizations" "mine" {}

resource "tidewarden_project" "example" {
  organization_id   = data.tidewarden_organizations.mine.organizations[0].id
  name              = "nightly-backups"
  availability_zone = "de01-1"

  alert_email       = "ops@example.com"
  billing_reference = "CC-4711"

  # Changing any of these three replaces the project, which closes the old one.
  immutable_storage           = true
  retention_days              = 30
  auto_delete_after_retention = true
}
