// The toy provider: a second provider on the framework, product-neutral and small enough to
// read in one sitting. Its objects live nowhere but in Terraform's state: a `toy_item` is what
// its configuration says, a `toy_length` counts the characters of a text.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "framework/data_source.h"
#include "framework/provider_interface.h"
#include "framework/resource.h"

namespace toy {

// The schema version of `toy_item`, from the build (TOY_SCHEMA_VERSION, 0 or 1): version 0
// kept `size` as a string, version 1 as a number and upgrades states of version 0.
#ifndef TOY_SCHEMA_VERSION
#define TOY_SCHEMA_VERSION 1
#endif
inline constexpr int64_t kItemSchemaVersion = TOY_SCHEMA_VERSION;
static_assert(kItemSchemaVersion == 0 || kItemSchemaVersion == 1);

std::unique_ptr<tfplugin::framework::Resource> NewItemResource();
std::unique_ptr<tfplugin::framework::DataSource> NewLengthDataSource();

// The provider, reporting `version` in its metadata.
tfplugin::framework::ProviderFactory New(std::string version);

}  // namespace toy
