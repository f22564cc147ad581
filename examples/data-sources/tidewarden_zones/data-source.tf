data "tidewarden_zones" "all" {}

# Zones that accept new projects; a project's availability_zone takes one of these names.
# zones is null, not an empty list, when the API lists no zone: coalesce makes that an empty list.
output "active_zone_names" {
  value = [
    for zone in coalesce(data.tidewarden_zones.all.zones, []) : zone.name if zone.status == "active"
  ]
}
