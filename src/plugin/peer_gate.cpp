/*
 * Decides on each connection from the owner lookup_ reports for its descriptor; a failed lookup
 * admits it and logs a warning the first time only.
 */
#include "plugin/peer_gate.h"

namespace tfplugin::plugin {

h2::Admission PeerGate::Admit(int fd) {
  base::Result<PeerOwner> owner = lookup_(fd);
  if (!owner.ok()) {
    if (!said_unknown_) {
      said_unknown_ = true;
      log_->Log(LogLevel::kWarn,
                "cannot tell who owns connections to the plugin port: other users' connections "
                "are admitted, held only by the handshake bounds",
                {{"error", owner.error().message()}});
    }
    return h2::Admission::kAdmit;
  }
  // Tested before the uid, so a closed peer is turned away even when the owner would match.
  if (!owner->held) return h2::Admission::kPeerClosed;
  if (owner->uid == own_uid_ || owner->uid == 0) return h2::Admission::kAdmit;
  return h2::Admission::kOtherUser;
}

}  // namespace tfplugin::plugin
