# The read after the import takes the zone's name from the zones list (the API reports only its
# id). The API does not report auto_delete_after_retention: the state holds what the
# configuration says of it, recorded in place and never replaced over. A configuration naming
# another zone than the project's plans a replacement, which closes the imported project: review
# the plan.
import {
  to = tidewarden_project.example
  id = "8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28"
}
