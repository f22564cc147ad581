data "tidewarden_organizations" "all" {}

# Organization ids by name; a project's organization_id takes one of these ids.
output "organization_ids" {
  value = { for org in data.tidewarden_organizations.all.organizations : org.name => org.id }
}

output "organization_roles" {
  value = { for org in data.tidewarden_organizations.all.organizations : org.name => org.role }
}
