#!/usr/bin/env bash
# tools/sign-release on release folders holding this build's two 32-bit Windows
# programs, signed with a throwaway code-signing certificate made here:
#
# - a PKCS#12 file with a password file, a PEM certificate and key, and a PEM
#   certificate with a key that has a password each sign both programs: the
#   signatures verify against the throwaway certificate, SHA256SUMS holds the
#   signed files, the password is on no command line and in no output;
# - the signed programs still pass the XP checks of tests/win32/ (imports,
#   subsystem and versions) and carry the build's image as FWFILE 137;
# - a signed program with one byte of its image changed fails verification;
# - a wrong password or key, a missing program, an already signed program and
#   a signature that does not verify each end the run with exit status 2 and
#   a message saying so, the folder's files unchanged.
#
# The programs and checks it runs come in the environment (tests/release/CMakeLists.txt):
#   SIGN_RELEASE OSSLSIGNCODE OPENSSL DIALOG FLASHER IMAGE RESOURCES_TEST
#   CONSOLE_TEST CMAKE OBJDUMP COMPILER CHECK_IMPORTS CHANGE_IMAGE_BYTE
set -euo pipefail

for var in SIGN_RELEASE OSSLSIGNCODE OPENSSL DIALOG FLASHER IMAGE RESOURCES_TEST CONSOLE_TEST CMAKE OBJDUMP \
  COMPILER CHECK_IMPORTS CHANGE_IMAGE_BYTE; do
  if [ -z "${!var:-}" ]; then
    echo "sign_release_test: $var not set" >&2
    exit 2
  fi
done
# shellcheck source=tools/release/lib.sh
source "$(dirname "$SIGN_RELEASE")/release/lib.sh"
dialog_name=${release_windows_programs[0]}
flasher_name=${release_windows_programs[1]}

tmp=$(mktemp -d)
trap 'rm -rf -- "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# osslsigncode as sign-release finds it, noting every command line it is given.
mkdir "$tmp/bin"
cat > "$tmp/bin/osslsigncode" << EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >> "$tmp/osslsigncode-command-lines"
exec "$OSSLSIGNCODE" "\$@"
EOF
chmod +x "$tmp/bin/osslsigncode"
export PATH="$tmp/bin:$PATH"

# The throwaway code-signing certificate, its key in each form sign-release
# takes, and a second certificate that signed nothing.
keys=$tmp/keys
mkdir "$keys"
password=throwaway-password-3f9c1e
printf '%s\n' "$password" > "$keys/password"
printf 'not-the-password\n' > "$keys/wrong-password"
"$OPENSSL" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Orvalen/CN=Throwaway Code Signing" \
  -addext extendedKeyUsage=codeSigning -addext keyUsage=digitalSignature \
  -keyout "$keys/key.pem" -out "$keys/cert.pem" 2> /dev/null
"$OPENSSL" pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -passout "file:$keys/password" \
  -out "$keys/signing.p12"
"$OPENSSL" pkey -in "$keys/key.pem" -aes256 -passout "file:$keys/password" -out "$keys/key-with-password.pem"
"$OPENSSL" req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another Code Signing" \
  -addext extendedKeyUsage=codeSigning -keyout "$keys/other-key.pem" -out "$keys/other-cert.pem" 2> /dev/null

# A release folder as tools/make-release leaves it: the two programs, the
# package, release.json and SHA256SUMS.
#   new_release DIR
new_release() {
  mkdir "$1"
  cp -- "$DIALOG" "$1/$dialog_name"
  cp -- "$FLASHER" "$1/$flasher_name"
  printf 'a package\n' > "$1/quelvar-flash_1.0.3_amd64.deb"
  printf '{"version": "1.0.3.0"}\n' > "$1/release.json"
  release_write_sums "$1"
}

# Every file of a folder, dot files too, with its mode and digest.
snapshot() { (cd "$1" && find . -type f -printf '%P %m\n' | LC_ALL=C sort && find . -type f -exec sha256sum {} + | LC_ALL=C sort); }

# Runs sign-release, its output in $tmp/out and $tmp/err; sets status.
run_sign() {
  status=0
  "$SIGN_RELEASE" "$@" > "$tmp/out" 2> "$tmp/err" || status=$?
}

# Signs a fresh folder each way and checks the folder afterwards.
while IFS='|' read -r name args; do
  release=$tmp/$name
  new_release "$release"
  cp "$release/SHA256SUMS" "$tmp/unsigned-sums"
  : > "$tmp/osslsigncode-command-lines"
  eval "credentials=($args)"
  # shellcheck disable=SC2154 # set by the eval
  run_sign "$release" "${credentials[@]}" --ca-file "$keys/cert.pem"
  if [ "$status" -ne 0 ]; then
    fail "$name: sign-release exited $status: $(cat "$tmp/err")"
    continue
  fi
  grep -q "^signer: .*CN=Throwaway Code Signing" "$tmp/out" || fail "$name: the signer is not named: $(cat "$tmp/out")"
  for program in "${release_windows_programs[@]}"; do
    grep -qF "signed $release/$program" "$tmp/out" || fail "$name: $program is not reported signed"
    if ! "$OSSLSIGNCODE" verify -CAfile "$keys/cert.pem" -in "$release/$program" > "$tmp/verify" 2>&1; then
      fail "$name: $program does not verify: $(grep -i fail "$tmp/verify")"
    fi
    [ -x "$release/$program" ] || fail "$name: $program lost its mode"
  done
  cmp -s "$release/release.json" <(printf '{"version": "1.0.3.0"}\n') || fail "$name: release.json changed"
  (cd "$release" && sha256sum --quiet -c SHA256SUMS) > "$tmp/check" 2>&1 || fail "$name: sha256sum -c: $(cat "$tmp/check")"
  # The same files, and only the programs' lines changed.
  [ "$(cut -c 67- "$tmp/unsigned-sums")" = "$(cut -c 67- "$release/SHA256SUMS")" ] ||
    fail "$name: SHA256SUMS names other files: $(cat "$release/SHA256SUMS")"
  changed=$( (diff "$tmp/unsigned-sums" "$release/SHA256SUMS" || true) | sed -n 's/^> [0-9a-f]\{64\}  //p' | tr '\n' '|')
  [ "$changed" = "$dialog_name|$flasher_name|" ] || fail "$name: SHA256SUMS changed for '$changed', not the programs"
  if [ -n "$(find "$release" -name '.*')" ]; then fail "$name: left $(find "$release" -name '.*')"; fi
  if grep -qF "$password" "$tmp/out" "$tmp/err" "$tmp/osslsigncode-command-lines"; then
    fail "$name: the password was printed or given on a command line"
  fi
  grep -q -- "-h sha256" "$tmp/osslsigncode-command-lines" || fail "$name: not signed with SHA-256"
done << EOF
pkcs12|--pkcs12 "$keys/signing.p12" --password-file "$keys/password"
pem|--cert "$keys/cert.pem" --key "$keys/key.pem"
pem_key_with_password|--cert "$keys/cert.pem" --key "$keys/key-with-password.pem" --password-file "$keys/password"
EOF

# The signed programs still pass the shipped programs' checks (tests/win32/).
signed=$tmp/pkcs12
if [ -f "$signed/$dialog_name" ]; then
  for program in "$dialog_name" "$flasher_name"; do
    "$CMAKE" -DEXECUTABLE="$signed/$program" -DOBJDUMP="$OBJDUMP" -DCOMPILER="$COMPILER" \
      -DWORK_DIR="$tmp/imports-$program" -P "$CHECK_IMPORTS" > "$tmp/check" 2>&1 ||
      fail "signed $program: the XP import check fails: $(cat "$tmp/check")"
  done
  "$RESOURCES_TEST" "$signed/$dialog_name" "$IMAGE" > "$tmp/check" 2>&1 ||
    fail "signed $dialog_name: its header or resources check fails: $(cat "$tmp/check")"
  "$CONSOLE_TEST" "$signed/$flasher_name" "$IMAGE" > "$tmp/check" 2>&1 ||
    fail "signed $flasher_name: its header or resources check fails: $(cat "$tmp/check")"

  # One byte of the image changed: the digest no longer matches.
  if ! "$CHANGE_IMAGE_BYTE" "$signed/$dialog_name" "$IMAGE" 104000 "$tmp/changed.exe" 2> "$tmp/check"; then
    fail "no copy of the signed $dialog_name with a changed byte: $(cat "$tmp/check")"
  elif "$OSSLSIGNCODE" verify -CAfile "$keys/cert.pem" -in "$tmp/changed.exe" > "$tmp/verify" 2>&1; then
    fail "a signed program with a changed byte verifies"
  elif ! grep -q MISMATCH "$tmp/verify"; then
    fail "a signed program with a changed byte fails verification, but not for its digest: $(cat "$tmp/verify")"
  fi
fi

# Refused runs: exit status 2, the message, the folder as it was.
#   name | how the folder is made | sign-release's options | the message (grep -E)
while IFS='|' read -r name setup args message; do
  release=$tmp/refused-$name
  new_release "$release"
  case $setup in
    unsigned) ;;
    no_flasher) rm "$release/$flasher_name" && release_write_sums "$release" ;;
    flasher_signed)
      cp "$signed/$flasher_name" "$release/$flasher_name" && release_write_sums "$release" ;;
    all_signed) rm -r "$release" && cp -r "$signed" "$release" ;;
  esac
  before=$(snapshot "$release")
  eval "options=($args)"
  # shellcheck disable=SC2154 # set by the eval
  run_sign "$release" "${options[@]}"
  [ "$status" -eq 2 ] || fail "$name: sign-release exited $status, not 2"
  grep -qE -- "$message" "$tmp/err" || fail "$name: no '$message' in: $(cat "$tmp/err")"
  [ "$(snapshot "$release")" = "$before" ] || fail "$name: the folder changed"
  if grep -qF "$password" "$tmp/out" "$tmp/err"; then fail "$name: the password was printed"; fi
done << EOF
wrong_pkcs12_password|unsigned|--pkcs12 "$keys/signing.p12" --password-file "$keys/wrong-password"|could not sign $dialog_name.*nothing changed
wrong_key_password|unsigned|--cert "$keys/cert.pem" --key "$keys/key-with-password.pem" --password-file "$keys/wrong-password"|could not sign $dialog_name.*nothing changed
key_of_another_certificate|unsigned|--cert "$keys/cert.pem" --key "$keys/other-key.pem"|could not sign $dialog_name
unreadable_key|unsigned|--cert "$keys/cert.pem" --key "$keys/no-such-key.pem"|cannot read .*no-such-key.pem
missing_program|no_flasher|--pkcs12 "$keys/signing.p12" --password-file "$keys/password"|has no $flasher_name
signed_again|all_signed|--pkcs12 "$keys/signing.p12" --password-file "$keys/password"|$dialog_name is already signed
one_program_signed|flasher_signed|--pkcs12 "$keys/signing.p12" --password-file "$keys/password"|$flasher_name is already signed
verified_against_another_ca|unsigned|--pkcs12 "$keys/signing.p12" --password-file "$keys/password" --ca-file "$keys/other-cert.pem"|signature of $dialog_name does not verify.*nothing changed
EOF

if [ "$failures" -ne 0 ]; then
  echo "sign_release_test: $failures failed" >&2
  exit 1
fi
echo "sign_release_test: all passed"
