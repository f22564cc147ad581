#include "framework/resource.h"

#include <cxxabi.h>

#include <cstdlib>

namespace tfplugin::framework {

std::string ProviderDataTypeName(const ProviderData& data) {
  if (!data.has_value()) return "nothing";
  const char* mangled = data.type().name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return name;
}

void ImportStatePassthroughID(const Path& path, const ImportStateRequest& req,
                              ImportStateResponse& resp) {
  if (path.empty()) {
    resp.diagnostics.AddError(
        "Resource Import Passthrough Missing Attribute Path",
        "The resource passed no attribute path to write the import identifier into. This is a "
        "fault in the provider; please report it.");
    return;
  }
  // An empty id writes nothing. The platform refuses one before ImportState runs; a resource
  // that calls this with one anyway reports no state, which the platform reports in turn.
  if (req.id.empty()) return;
  resp.diagnostics.Append(resp.state.SetAttribute(path, Value::String(req.id)));
}

}  // namespace tfplugin::framework
