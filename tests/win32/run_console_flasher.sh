#!/usr/bin/env bash
# Runs quelvar-flash.exe under wine (run_under_wine.sh) and checks how it ended:
# its exit status, and its last line of output, or with --json its last line
# parsed as the result object; a field named events.NAME is the number of
# lines of event NAME ("events.trace=0": no exchange and no opening traced).
#
#   run_console_flasher.sh <exit status> <last line | json:<field>=<value>,...> [--prefix-from DIR] <time limit> <program.exe> [arguments...]
set -euo pipefail
want_status=$1 want_last=$2
shift 2

out=$(mktemp -t quelvar-flash-wine.XXXXXX)
trap 'rm -f "$out"' EXIT
status=0
bash "$(dirname "$0")/run_under_wine.sh" "$@" >"$out" || status=$?
# Windows ends its lines with CR LF; run_under_wine.sh's own first line goes.
tr -d '\r' <"$out" | sed '1{/^wine: prefix /d}' >"$out.text"
mv "$out.text" "$out"
cat "$out"
last=$(tail -n 1 "$out")
failed=0
if [ "$status" -ne "$want_status" ]; then
  echo "FAIL: exit status $status, expected $want_status" >&2
  failed=1
fi
if [[ $want_last == json:* ]]; then
  python3 - "$out" "${want_last#json:}" <<'PY' || failed=1
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1]) if l.strip()]
result = lines[-1]
for pair in sys.argv[2].split(","):
    key, value = pair.split("=", 1)
    if key.startswith("events."):
        found = sum(1 for l in lines if l.get("event") == key[len("events."):])
    else:
        found = result.get(key)
    if json.dumps(found) != value:
        sys.exit(f"FAIL: {key} is {json.dumps(found)}, expected {value}")
PY
  # Every line is a JSON object.
  python3 -c 'import json, sys; [json.loads(l) for l in open(sys.argv[1])]' "$out" || { echo "FAIL: not JSON lines" >&2; failed=1; }
elif [ "$last" != "$want_last" ]; then
  echo "FAIL: last line \"$last\", expected \"$want_last\"" >&2
  failed=1
fi
exit "$failed"
