#!/usr/bin/env bash
# The fleet playbook (contrib/ansible/quelvar-flash.yml) run twice by
# ansible-playbook against this machine as hosts of an inventory, one at a
# time. Each host's mouse is a simulated one whose state lasts from run to run
# (a scenario file per host that a small wrapper swaps for an up-to-date mouse
# once quelvar-flash has updated it): a mouse that needs the update, one in its
# bootloader, one already up to date, one that refuses a block, a host without
# quelvar-flash, one whose scenario file is missing so nothing runs, and one
# that only lists its mouse.
#
# Asserts the result collected for each host, and both recaps: the first run
# changes the mice that need it, the second changes nothing and leaves those
# hosts ok; the failing hosts fail both times, with the mouse's state in the
# message, and "changed" counts exactly the hosts whose mouse was written to.
#
#   ansible_playbook_test.sh <ansible-playbook> <quelvar-flash> <playbook> <scenario dir>
set -euo pipefail
ansible_playbook=$1 flash=$2 playbook=$3 scenarios=$4

work=$(mktemp -d -t quelvar-ansible.XXXXXX)
trap 'rm -rf "$work"' EXIT
# ansible refuses to start without a UTF-8 locale; C.UTF-8 is always there.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
export HOME=$work ANSIBLE_LOCAL_TEMP=$work/tmp ANSIBLE_REMOTE_TEMP=$work/tmp
export ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_HOST_KEY_CHECKING=0

# The mouse after an update: at the version the program installs.
up_to_date=$work/up-to-date.json
cat >"$up_to_date" <<'JSON'
{"format": 1, "description": "A mouse already at version 3.02.", "version_before": "0x0302"}
JSON

# A host's mouse: MOUSE names the scenario file standing for it as it is now.
# quelvar-flash runs on it as the play asks; once it has written a mouse and
# succeeded, that host's mouse is the up-to-date one from then on.
cat >"$work/mouse.sh" <<SH
#!/usr/bin/env bash
mouse=\$1
shift
status=0
out=\$("$flash" --simulate "\$(cat "\$mouse")" --virtual-time "\$@") || status=\$?
printf '%s\n' "\$out"
if [ "\$status" -eq 0 ] && grep -q '"changed":true' <<<"\$out"; then echo "$up_to_date" >"\$mouse"; fi
exit "\$status"
SH
chmod +x "$work/mouse.sh"
mkdir "$work/mice"
mouse() { echo "$2" >"$work/mice/$1"; echo "$work/mice/$1"; }

cat >"$work/inventory.yml" <<YAML
all:
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    quelvar_flash: $work/mouse.sh
  hosts:
    needs-the-update:
      quelvar_flash_args: ["$(mouse needs-the-update "$scenarios/healthy-mouse.json")"]
    refuses-a-block:
      quelvar_flash_args: ["$(mouse refuses-a-block "$scenarios/block-refused.json")"]
    in-its-bootloader:
      quelvar_flash_args: ["$(mouse in-its-bootloader "$scenarios/bootloader-start.json")"]
    up-to-date:
      quelvar_flash_args: ["$(mouse up-to-date "$up_to_date")"]
    no-flasher:
      quelvar_flash: $work/not-installed/quelvar-flash
    nothing-runs:
      quelvar_flash: $flash
      quelvar_flash_args: ["--simulate", "$work/missing.json", "--virtual-time"]
    only-lists:
      quelvar_flash_args: ["$(mouse only-lists "$scenarios/healthy-mouse.json")", "--list"]
YAML

for run in 1 2; do
  status=0
  "$ansible_playbook" -i "$work/inventory.yml" "$playbook" \
    -e quelvar_serial=1 -e "quelvar_results_dir=$work/results-$run" >"$work/log-$run" 2>&1 || status=$?
  echo "=== run $run"
  cat "$work/log-$run"
  # ansible-playbook's exit status 2: some hosts failed.
  if [ "$status" -ne 2 ]; then
    echo "FAIL: run $run: ansible-playbook exited $status, expected 2 (some hosts failed)" >&2
    exit 1
  fi
done

python3 - "$work" <<'PY'
import json, re, sys
work = sys.argv[1]
success = "Firmware update successful! Your mouse firmware is now: version 3.02"
up_to_date = "The mouse's firmware is up to date: version 3.02 (this program installs 3.02); nothing was written to it"
missing = f"bad scenario: cannot read {work}/missing.json: No such file or directory"
nothing_ran = dict(exit_status=2, succeeded=False, changed=False, status=None, version_before=None,
                   version_after=None, error=missing)
refused = dict(exit_status=1, succeeded=False, changed=True, status="send block data request failed",
               version_before="3.01", version_after=None, up_to_date=False)
fresh = dict(exit_status=0, succeeded=True, changed=False, status=up_to_date, version_before="3.02",
             version_after=None, up_to_date=True)
listed = dict(exit_status=0, succeeded=True, changed=False, mice=1)
expected = {
    1: {
        "needs-the-update": dict(exit_status=0, succeeded=True, changed=True, status=success, version_before="3.01",
                                 version_after="3.02", up_to_date=False),
        "in-its-bootloader": dict(exit_status=0, succeeded=True, changed=True, status=success, version_before=None,
                                  version_after="3.02", up_to_date=False),
        "up-to-date": fresh, "refuses-a-block": refused, "nothing-runs": nothing_ran, "only-lists": listed,
        "no-flasher": dict(succeeded=False, changed=False, status=None),
    },
    2: {
        "needs-the-update": fresh, "in-its-bootloader": fresh, "up-to-date": fresh, "refuses-a-block": refused,
        "nothing-runs": nothing_ran, "only-lists": listed, "no-flasher": dict(succeeded=False, changed=False),
    },
}
# (changed, failed) in each run's recap.
recaps = {
    1: {"needs-the-update": (1, 0), "in-its-bootloader": (1, 0), "up-to-date": (0, 0), "refuses-a-block": (1, 1),
        "no-flasher": (0, 1), "nothing-runs": (0, 1), "only-lists": (0, 0)},
    2: {"needs-the-update": (0, 0), "in-its-bootloader": (0, 0), "up-to-date": (0, 0), "refuses-a-block": (1, 1),
        "no-flasher": (0, 1), "nothing-runs": (0, 1), "only-lists": (0, 0)},
}
messages = [
    "refuses-a-block: quelvar-flash ended with exit status 1: send block data request failed; "
    "the mouse was at version 3.01 and has been written to",
    f"nothing-runs: quelvar-flash ended with exit status 2: {missing}; no mouse was reached; nothing was written to it",
    "no-flasher: quelvar-flash ended with exit status",
]
failures = []
for run in (1, 2):
    log = open(f"{work}/log-{run}").read()
    if "has no attribute" in log or "templating" in log.lower():
        failures.append(f"run {run}: a templating error")
    for host, want in expected[run].items():
        try:
            got = json.load(open(f"{work}/results-{run}/{host}.json"))
        except OSError as e:
            failures.append(f"run {run}: {host}: no result collected ({e})")
            continue
        for key, value in dict(want, host=host).items():
            if got.get(key, "(missing)") != value:
                failures.append(f"run {run}: {host}: {key} is {got.get(key, '(missing)')!r}, expected {value!r}")
    for host, (changed, failed) in recaps[run].items():
        if not re.search(rf"^{re.escape(host)}\s+:.*\bchanged={changed}\b.*\bfailed={failed}\b", log, re.M):
            failures.append(f"run {run}: recap of {host} does not show changed={changed} failed={failed}")
    for message in messages:
        if message not in " ".join(log.split()):
            failures.append(f"run {run}: not in the log: {message}")
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("7 hosts, 2 runs: results collected; the second run changed nothing; only the 3 failing hosts failed, twice")
PY
