#!/bin/sh
# Run by CTest after its tests (CTEST_CUSTOM_POST_TEST, the build folder's
# CTestCustom.cmake): prints why a QEMU test bed was skipped in this run, the
# notes bed_unavailable left in NOTES (tests/support/bed.sh), and removes them,
# so each shows once, under the run that skipped. CTest shows nothing of a
# skipped test's own output.
#   print-bed-skips.sh NOTES
notes=${1:?usage: print-bed-skips.sh NOTES}
for note in "$notes"/*.txt; do
  [ -e "$note" ] || continue
  sed 's/^/SKIPPED: /' "$note"
  rm -f "$note"
done
exit 0
