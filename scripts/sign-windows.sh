#!/usr/bin/env bash
# Signs Windows programs in place with Authenticode (SHA-256), with the
# certificate the environment names:
#   KELVANE_SIGN_CERT           PKCS#12 file (.pfx) with the key and certificate
#   KELVANE_SIGN_PASSWORD       its password (may be empty)
#   KELVANE_SIGN_TIMESTAMP_URL  optional RFC 3161 time-stamp server; without it
#                               no network is contacted, and the signature is
#                               valid only while the certificate is
# The installer's build calls it for the program, the uninstaller and the
# setup (installer/kelvane-overlay-connector.nsi).
#
#   scripts/sign-windows.sh FILE...
set -euo pipefail
: "${KELVANE_SIGN_CERT:?names no certificate}"
[[ -r $KELVANE_SIGN_CERT ]] || { echo "sign-windows: cannot read $KELVANE_SIGN_CERT" >&2; exit 1; }
stamp=()
[[ -n ${KELVANE_SIGN_TIMESTAMP_URL:-} ]] && stamp=(-ts "$KELVANE_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  # osslsigncode writes a new file (it must not exist yet); the old one is
  # replaced only once the signed one is complete.
  signed="$file.signing-$$"
  rm -f "$signed"
  # The password goes through a pipe, not the command line others can read.
  if ! osslsigncode sign -pkcs12 "$KELVANE_SIGN_CERT" \
      -readpass <(printf '%s' "${KELVANE_SIGN_PASSWORD:-}") \
      -h sha256 -n "Kelvane Overlay Connector" "${stamp[@]}" \
      -in "$file" -out "$signed" >/dev/null; then
    rm -f "$signed"
    echo "sign-windows: could not sign $file" >&2
    exit 1
  fi
  chmod --reference="$file" "$signed"
  mv -f "$signed" "$file"
done
