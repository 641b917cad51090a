# What the QEMU test beds (tests/kernel/, tests/wine-bed/) share, sourced by
# their run-bed.sh after they set BED (the bed's folder) and BED_NAME (how
# their messages name it). A guest reports on its second serial port between
# markers: lines before the first case, then "=== case NAME" ... "=== end
# NAME" per case, and "=== bed done" once every case ran.

# Empties $BED/results, where the report lands and the case tests read it.
bed_start() {
  mkdir -p "$BED"
  BED=$(cd "$BED" && pwd)
  rm -rf "$BED/results"
  mkdir -p "$BED/results"
}

# The bed cannot run here: results/skipped says why, and the exit status is
# CTest's skip (77), except in CI (CI=true), where the bed must run.
bed_unavailable() {
  echo "$BED_NAME skipped: $*" | tee "$BED/results/skipped"
  if [ "${CI:-}" = true ]; then
    echo "CI=true: the $BED_NAME must run here (tools/install-deps installs what it needs)" >&2
    exit 1
  fi
  exit 77
}

# Skips unless every named command is installed: COMMAND (PACKAGE) ...
bed_require() {
  while [ $# -gt 0 ]; do
    command -v "$1" >/dev/null || bed_unavailable "$1 is not installed ($2)"
    shift 2
  done
}

# Runs a helper script; its exit status 3 means that what it makes cannot be
# had here (it said why): WHAT names it in the skip.
bed_helper() {
  local what=$1 status
  shift
  set +e
  "$@"
  status=$?
  set -e
  [ $status -eq 0 ] || { [ $status -eq 3 ] && bed_unavailable "$what cannot be had here (see above)"; exit $status; }
}

# Splits the guest's report ($BED/results.log) into results/NAME.txt per case
# and results/bed.txt for what came before, marks results/done when the guest
# got through, prints the figure lines, and fails with the ends of the
# console and the report when it did not.
bed_split_report() {
  if [ ! -e "$BED/results.log" ]; then
    echo "the guest reported nothing; its console:" >&2
    tail -n 60 "$BED/console.log" >&2 || true
    exit 1
  fi
  tr -d '\r' < "$BED/results.log" > "$BED/results.txt"
  awk -v dir="$BED/results" '
    /^=== case / { name = $3; file = dir "/" name ".txt"; printf "" > file }
    name != "" { print >> file }
    /^=== end / { close(file); name = "" }
    /^=== bed done/ { print "done" > (dir "/done") }
    NR == 1, /^=== case / { if (!/^=== case /) print > (dir "/bed.txt") }
  ' "$BED/results.txt"
  grep -h '^figure:' "$BED/results.txt" || true
  if [ ! -e "$BED/results/done" ]; then
    echo "the guest did not finish its cases; its console:" >&2
    tail -n 60 "$BED/console.log" >&2 || true
    echo "its report:" >&2
    tail -n 60 "$BED/results.txt" >&2 || true
    exit 1
  fi
}
