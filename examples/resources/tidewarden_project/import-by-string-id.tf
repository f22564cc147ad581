# Adopts an existing project into tidewarden_project.example; nothing is created or closed. The
# provider reads the zone's name from the project. auto_delete_after_retention, which the API
# does not report, is taken from the configuration: make it match the project. With a matching
# configuration the plan shows no replacement.
import {
  to = tidewarden_project.example
  id = "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28"
}
