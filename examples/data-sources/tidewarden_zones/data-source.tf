data "tidewarden_zones" "all" {}

# Zones that accept new projects; a project's availability_zone takes one of these names.
output "active_zone_names" {
  value = [for zone in data.tidewarden_zones.all.zones : zone.name if zone.status == "active"]
}
