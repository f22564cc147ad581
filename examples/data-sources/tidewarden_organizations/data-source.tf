data "tidewarden_organizations" "all" {}

locals {
  # null, not an empty list, when the account sees no organization: coalesce makes it empty.
  organizations = coalesce(data.tidewarden_organizations.all.organizations, [])
}

# Organization ids by name; a project's organization_id takes one of these ids.
output "organization_ids" {
  value = { for org in local.organizations : org.name => org.id }
}

output "organization_roles" {
  value = { for org in local.organizations : org.name => org.role }
}
