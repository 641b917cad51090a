#!/usr/bin/env bash
# A release is reproducible: tools/make-release, run twice from this clone with
# the same made-up image and settings, in two build folders of different names
# and depths, the second under a clock three days ahead (faketime), gives the
# same bytes in every artifact, SHA256SUMS and release.json included. On a
# difference, diffoscope shows where, and the step fails.
#
# Then the first release is signed with a throwaway certificate
# (tools/sign-release), verified with osslsigncode, and its SHA256SUMS checked.
# Uses the default preset's build for the image generator.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=build/release-check
rm -rf "$work"
mkdir -p "$work/input"
cmake --build --preset default --target make_placeholder_image
image=$work/input/made-up-release-image.bin
build/default/image/make_placeholder_image "$image" 180223 0x52454C45415345
# Made-up settings, none of them a placeholder: a release as the maker makes it.
settings=(--image "$image" --firmware-version 3.17 --vendor-id 0x1D5A --guard 0x5A,0x3C,0xA5)

# Never from a compiler cache: each build compiles every file itself.
unset CMAKE_C_COMPILER_LAUNCHER CMAKE_CXX_COMPILER_LAUNCHER

echo "-- release A"
start=$(date +%s)
tools/make-release "${settings[@]}" --output "$work/a" --build-dir "$work/build-a" > "$work/a.log" 2>&1 ||
  { tail -n 40 "$work/a.log"; exit 1; }
echo "(built in $(( $(date +%s) - start )) s)"
echo "-- release B: another folder, the clock three days ahead"
start=$(date +%s)
# File times stay real (NO_FAKE_STAT), so that ninja sees what is up to date;
# only what the tools read of the time is shifted.
NO_FAKE_STAT=1 FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f '+3d' \
  tools/make-release "${settings[@]}" --output "$work/b" --build-dir "$work/elsewhere/build-b" > "$work/b.log" 2>&1 ||
  { tail -n 40 "$work/b.log"; exit 1; }
echo "(built in $(( $(date +%s) - start )) s; its clock: $(NO_FAKE_STAT=1 faketime -f '+3d' date -u))"

echo "-- A's SHA256SUMS"
cat "$work/a/SHA256SUMS"
echo "-- B's SHA256SUMS"
cat "$work/b/SHA256SUMS"
if ! diff -r "$work/a" "$work/b" > /dev/null; then
  echo "the two releases differ:" >&2
  diffoscope --text - --exclude-directory-metadata=yes --max-text-report-size 20000 "$work/a" "$work/b" >&2 || true
  exit 1
fi
echo "A and B are the same, byte for byte"

echo "-- sign A with a throwaway certificate"
signed=$work/signed
cp -r "$work/a" "$signed"
openssl req -x509 -newkey rsa:3072 -nodes -days 2 -subj "/CN=Quelvar release check" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/input/key.pem" -out "$work/input/cert.pem" 2> /dev/null
tools/sign-release "$signed" --cert "$work/input/cert.pem" --key "$work/input/key.pem" --ca-file "$work/input/cert.pem"
for program in "Orvalen Quelvar Firmware Updater.exe" quelvar-flash.exe; do
  osslsigncode verify -CAfile "$work/input/cert.pem" -in "$signed/$program" | grep -E '^(Message digest algorithm|Signature verification)'
done
(cd "$signed" && sha256sum -c SHA256SUMS)
