# The API reports neither the zone's name nor auto_delete_after_retention, so the state of an
# imported project lacks both and the plan replaces the project, closing the imported one.
# Review that plan before applying it.
import {
  to = tidewarden_project.example
  id = "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28"
}
