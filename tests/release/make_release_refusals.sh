#!/usr/bin/env bash
# tools/make-release refuses what would make a release that cannot be trusted
# or would lose files, before it builds anything: each case below exits 2 with
# its message and leaves every file as it was. The release command runs from a
# copy of itself in a git repository of its own, so that the state of the tree
# (committed, changed, no repository) is the case's to set.
#   make_release_refusals.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
# The repository of the case is the work folder's own, never one around it.
export GIT_CEILING_DIRECTORIES
work=$(mktemp -d -t quelvar-release-refusals.XXXXXX)
trap 'rm -rf "$work"' EXIT
GIT_CEILING_DIRECTORIES=$work

# A tree of the release command only, committed.
tree=$work/tree
mkdir -p "$tree/tools/release"
cp "$source_dir/tools/make-release" "$source_dir/tools/sign-release" "$tree/tools/"
cp "$source_dir/tools/release/lib.sh" "$tree/tools/release/"
git -C "$tree" init -q
git -C "$tree" -c user.name=test -c user.email=test@example.invalid add .
git -C "$tree" -c user.name=test -c user.email=test@example.invalid commit -qm tree
echo image > "$work/image.bin"
mkdir "$work/full-output" "$work/foreign-build"
echo keep > "$work/full-output/earlier-release.txt"
echo keep > "$work/foreign-build/notes.txt"

# Every folder and file under the work folder, with the files' contents (the
# repository's own files aside, which git may touch).
snapshot() {
  (cd "$work" && find . -path ./tree/.git -prune -o ! -name out.txt ! -name err.txt -printf '%y %p\n' | sort &&
   find . -path ./tree/.git -prune -o -type f ! -name out.txt ! -name err.txt -print0 | sort -z | xargs -0 sha256sum)
}
maker=(--firmware-version 3.17 --vendor-id 0x1D5A --guard 0x5A,0x3C,0xA5)
failures=0
# case NAME EXPECTED-TEXT ARGUMENT...: make-release with these arguments exits
# 2, says EXPECTED-TEXT on standard error, and makes no folder.
case_refused() {
  local name=$1 expected=$2 status=0 before after
  shift 2
  before=$(snapshot)
  "$tree/tools/make-release" "$@" > "$work/out.txt" 2> "$work/err.txt" || status=$?
  after=$(snapshot)
  if [ $status -ne 2 ] || ! grep -qF -- "$expected" "$work/err.txt" || [ "$before" != "$after" ]; then
    echo "FAILED: $name: exit $status (expected 2); standard error:" >&2
    cat "$work/err.txt" >&2
    [ "$before" = "$after" ] || echo "  and files changed" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name: $(head -n 1 "$work/err.txt")"
  fi
}
out=(--output "$work/new-release" --build-dir "$work/new-build")

case_refused "no output folder" "--output is required" --image "$work/image.bin" "${maker[@]}"
case_refused "option without a value" "--vendor-id needs a value" --image "$work/image.bin" --vendor-id
case_refused "no such image" "no such firmware image" --image "$work/missing.bin" "${maker[@]}" "${out[@]}"
case_refused "placeholder vendor ID" "placeholder vendor ID" \
  --image "$work/image.bin" --firmware-version 3.17 --vendor-id 0x4f51 --guard 0x5A,0x3C,0xA5 "${out[@]}"
case_refused "placeholder guard bytes" "placeholder guard bytes" \
  --image "$work/image.bin" --firmware-version 3.17 --vendor-id 0x1D5A --guard 0x51,0x56,0x4c "${out[@]}"
case_refused "release folder not empty" "is not empty" \
  --image "$work/image.bin" "${maker[@]}" --output "$work/full-output" --build-dir "$work/new-build"
case_refused "release folder is a file" "is not empty (or not a folder)" \
  --image "$work/image.bin" "${maker[@]}" --output "$work/image.bin" --build-dir "$work/new-build"
case_refused "build folder not made by the command" "was not made by this command" \
  --image "$work/image.bin" "${maker[@]}" --output "$work/new-release" --build-dir "$work/foreign-build"
case_refused "a certificate without its key" "give --pkcs12 FILE, or --cert PEM and --key PEM" \
  --image "$work/image.bin" "${maker[@]}" "${out[@]}" --sign-cert "$work/image.bin"
case_refused "an unreadable key" "cannot read $work/missing.key" \
  --image "$work/image.bin" "${maker[@]}" "${out[@]}" --sign-pkcs12 "$work/missing.key"

echo "changed" > "$tree/tools/release/local-change.txt"
case_refused "uncommitted changes" "uncommitted changes" --image "$work/image.bin" "${maker[@]}" "${out[@]}"
rm -rf "$tree/.git"
case_refused "not a git clone" "not a git clone" --image "$work/image.bin" "${maker[@]}" "${out[@]}"

# --test-release lifts the refusals of the settings and of the tree: the
# command goes on to the build (which this tree, the command alone, cannot
# configure).
status=0
"$tree/tools/make-release" --image "$work/image.bin" --firmware-version 3.17 --vendor-id 0x4F51 \
  --guard 0x51,0x56,0x4C "${out[@]}" --test-release > "$work/out.txt" 2> "$work/err.txt" || status=$?
if ! grep -q "^== release build in " "$work/out.txt"; then
  echo "FAILED: a test release with the placeholders was refused (exit $status):" >&2
  cat "$work/err.txt" >&2
  failures=$((failures + 1))
else
  echo "ok: a test release with the placeholders goes on to the build"
fi

[ $failures -eq 0 ] || { echo "$failures case(s) failed" >&2; exit 1; }
