terraform {
  required_providers {
    tidewarden = {
      source  = "tidewarden/tidewarden"
      version = "~> 0.1"
    }
  }
}

# The API key comes from the TIDEWARDEN_API_KEY environment variable, so it stays out of the
# configuration and out of version control.
provider "tidewarden" {
  environment = "prod"
}
