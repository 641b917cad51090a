#!/usr/bin/env bash
# The fleet playbook (contrib/ansible/quelvar-flash.yml) run by ansible-playbook
# against this machine as four hosts of an inventory, one at a time: a healthy
# simulated mouse, one that refuses a block, a second healthy one after the
# failing batch, and one whose scenario file is missing, so nothing runs.
# Asserts the result collected for each host, that only the two failing hosts
# failed, and that the host after a failed batch still ran.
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

cat >"$work/inventory.yml" <<YAML
all:
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    quelvar_flash: $flash
  hosts:
    first-healthy:
      quelvar_flash_args: ["--simulate", "$scenarios/healthy-mouse.json", "--virtual-time"]
    refuses-a-block:
      quelvar_flash_args: ["--simulate", "$scenarios/block-refused.json", "--virtual-time"]
    after-the-failure:
      quelvar_flash_args: ["--simulate", "$scenarios/bootloader-start.json", "--virtual-time"]
    nothing-runs:
      quelvar_flash_args: ["--simulate", "$work/missing.json", "--virtual-time"]
YAML

status=0
"$ansible_playbook" -i "$work/inventory.yml" "$playbook" \
  -e quelvar_serial=1 -e "quelvar_results_dir=$work/results" >"$work/log" 2>&1 || status=$?
cat "$work/log"
# ansible-playbook's exit status 2: some hosts failed.
if [ "$status" -ne 2 ]; then
  echo "FAIL: ansible-playbook exited $status, expected 2 (one host failed)" >&2
  exit 1
fi

python3 - "$work/results" "$work/log" "$work" <<'PY'
import json, re, sys
results, log, work = sys.argv[1], open(sys.argv[2]).read(), sys.argv[3]
success = "Firmware update successful! Your mouse firmware is now: version 3.02"
expected = {
    "first-healthy": dict(exit_status=0, succeeded=True, status=success, version_before="3.01", version_after="3.02"),
    "refuses-a-block": dict(exit_status=1, succeeded=False, status="send block data request failed",
                            version_before="3.01", version_after=None),
    "after-the-failure": dict(exit_status=0, succeeded=True, status=success, version_before=None, version_after="3.02"),
    "nothing-runs": dict(exit_status=2, succeeded=False, status=None, version_before=None, version_after=None,
                         error=f"bad scenario: cannot read {work}/missing.json: No such file or directory"),
}
failures = []
for host, want in expected.items():
    try:
        got = json.load(open(f"{results}/{host}.json"))
    except OSError as e:
        failures.append(f"{host}: no result collected ({e})")
        continue
    for key, value in dict(want, host=host, format=1, event="result").items():
        if got.get(key) != value:
            failures.append(f"{host}: {key} is {got.get(key)!r}, expected {value!r}")
# The recap: only the failing host failed.
for host, failed in (("first-healthy", 0), ("refuses-a-block", 1), ("after-the-failure", 0), ("nothing-runs", 1)):
    if not re.search(rf"^{re.escape(host)}\s+:.*\bfailed={failed}\b", log, re.M):
        failures.append(f"recap of {host} does not show failed={failed}")
if "refuses-a-block: quelvar-flash ended with exit status 1: send block data request failed" not in log:
    failures.append("the failing host's message is not in the log")
for f in failures:
    print("FAIL:", f)
if failures:
    sys.exit(1)
print("4 hosts: results collected, only refuses-a-block and nothing-runs failed")
PY
