# A project is imported by its id, the UUID the portal shows. The import adopts it: with a
# configuration that matches the project, the next plan shows no replacement.
# auto_delete_after_retention then holds what the configuration says, since the API does not
# report it (see the import block example).
terraform import tidewarden_project.example 8d3f6a1c-2b4e-4f7a-9c5d-1e0b7a6f3c28
