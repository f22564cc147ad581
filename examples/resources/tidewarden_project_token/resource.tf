# A token for the machine that sends backups: type and operating_system default to "write" and
# "Linux".
resource "tidewarden_project_token" "backup" {
  project_id          = tidewarden_project.example.id
  rate_limit_per_hour = 120
}

# A token for restores on a Windows machine, good for 10 uses.
resource "tidewarden_project_token" "restore" {
  project_id        = tidewarden_project.example.id
  type              = "read"
  operating_system  = "Windows"
  usage_count_limit = 10
}

# A token never changes in place: changing any of project_id, type, operating_system,
# usage_count_limit, rate_limit_per_minute or rate_limit_per_hour replaces it, which revokes the
# old token and issues a new one with a new secret.

# The raw secret exists only in the Terraform state; hand it to the backup machine from there.
output "backup_token" {
  value     = tidewarden_project_token.backup.secret
  sensitive = true
}
