# What the release commands (tools/make-release, tools/sign-release) share.
# Sourced, not run.

# The two Windows programs of a release, as their files are named in it.
release_windows_programs=("Orvalen Quelvar Firmware Updater.exe" "quelvar-flash.exe")

# Prints a message to standard error, prefixed with the command's name, and
# ends the command with exit status 2.
release_fail() {
  echo "$(basename "$0"): $*" >&2
  exit 2
}

# Writes DIR/SHA256SUMS anew: one line for every other file in DIR, in the
# byte order of their names, as `sha256sum -c SHA256SUMS` reads it in DIR.
#   release_write_sums DIR
release_write_sums() {
  local dir=$1 files=()
  mapfile -t files < <(cd "$dir" && LC_ALL=C find . -maxdepth 1 -type f ! -name SHA256SUMS -printf '%P\n' | LC_ALL=C sort)
  (cd "$dir" && sha256sum -- "${files[@]}") > "$dir/SHA256SUMS.new"
  mv "$dir/SHA256SUMS.new" "$dir/SHA256SUMS"
}
