/*
 * Turns a decoding failure into exactly one error, either about a number outside the int64 range
 * or under the caller's own summary.
 */
#include "framework/internal/decode_failure.h"

namespace tfplugin::framework {

void AddDecodeFailure(const std::optional<DecodeFailure>& failure, const std::string& summary,
                      const std::string& lead, Diagnostics& diags) {
  const DecodeFailure f = failure.value_or(DecodeFailure{Path(), "unknown failure"});
  if (f.number) {
    // For a number, `reason` is spliced in as the value itself, so the decoder must put the
    // number's text there.
    std::string detail = "The value " + f.reason +
                         " cannot be represented as a 64-bit signed integer: use a whole number "
                         "from -9223372036854775808 to 9223372036854775807.";
    if (f.path.empty()) {
      diags.AddError("Invalid Number", detail);
    } else {
      diags.AddAttributeError(f.path, "Invalid Number", detail);
    }
    return;
  }
  // With lead "Bad state", path zones[0] and reason "not a string", the detail is "Bad state at
  // zones[0]: not a string."
  std::string where = f.path.empty() ? "" : " at " + f.path.String();
  diags.AddError(summary, lead + where + ": " + f.reason + ".");
}

}  // namespace tfplugin::framework
