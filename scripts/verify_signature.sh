#!/usr/bin/env bash
# Verifies a release set's own signature: DIST_DIR's *_SHA256SUMS.sig must be a valid signature
# of its *_SHA256SUMS made by the key GPG_FINGERPRINT names, its primary key or one of its
# subkeys, as the Terraform Registry checks it. "Good signature" is not enough: gpg says that for
# any key of the keyring, so the fingerprint is taken from gpg's machine-readable status (the
# VALIDSIG line: the signing key's fingerprint, and the primary key's last).
#
#   GPG_FINGERPRINT=... scripts/verify_signature.sh DIST_DIR
#
# Exit 0 when the signature is valid and the key's; 1, with a message that says which, when the
# signature is missing, does not verify (a changed file, a key not in the keyring) or is another
# key's.
set -euo pipefail

dir=${1:?usage: GPG_FINGERPRINT=... scripts/verify_signature.sh DIST_DIR}
want=$(echo "${GPG_FINGERPRINT:-}" | tr -d ' ' | tr '[:lower:]' '[:upper:]')
[ -n "$want" ] || { echo "verify-signature: GPG_FINGERPRINT is not set" >&2; exit 2; }
sums=$(cd "$dir" && ls ./*_SHA256SUMS 2>/dev/null | sed 's|^\./||')
[ "$(echo "$sums" | grep -c .)" -eq 1 ] ||
  { echo "verify-signature: no single *_SHA256SUMS in $dir" >&2; exit 1; }
if [ ! -f "$dir/$sums.sig" ]; then
  echo "verify-signature: $sums.sig is missing: the set is not signed (scripts/release.sh --sign $dir)" >&2
  exit 1
fi

status=$(gpg --batch --status-fd 1 --verify "$dir/$sums.sig" "$dir/$sums" 2>/dev/null || true)
validsig=$(echo "$status" | sed -n 's/^\[GNUPG:\] VALIDSIG //p' | head -n 1)
if [ -z "$validsig" ]; then
  why=$(echo "$status" | sed -n 's/^\[GNUPG:\] \(BADSIG\|ERRSIG\|NO_PUBKEY\|EXPKEYSIG\|REVKEYSIG\) \([0-9A-F]*\).*/\1 \2/p' | head -n 1)
  echo "verify-signature: $sums.sig is not a valid signature of $sums (${why:-gpg found none})" >&2
  exit 1
fi
# VALIDSIG <signing key fpr> <date> <timestamp> <expiry> <version> <reserved> <pubkey algo>
#          <hash algo> <class> <primary key fpr>
read -r -a fields <<<"$validsig"
signing=${fields[0]}
primary=${fields[9]:-$signing}
if [ "$signing" != "$want" ] && [ "$primary" != "$want" ]; then
  echo "verify-signature: $sums.sig is signed by key $signing (primary $primary), not by GPG_FINGERPRINT $want" >&2
  exit 1
fi
echo "verify-signature: $sums.sig is a valid signature by $want (signing key $signing)"
