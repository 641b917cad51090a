#!/usr/bin/env bash
# A release image is whatever length the maker's build gives, not a whole
# number of blocks as the placeholder happens to be: a build with a made-up
# release image of an odd length (150,001 bytes, 147 blocks, the last one
# holding 497 bytes), made here from a fixed seed by the placeholder's
# generator, runs the core tests, the fault sweep and the kernel test bed's
# complete update with it. The mouse keeps whole blocks: the bed compares what
# the gadget received with the image zero-filled to its 147th block's end.
# Builds only what these need, in build/release-image (preset release-image).
#
# With --build-only it stops once the build is done (.ci/run builds it beside
# the README command's tests).

set -euo pipefail
cd "$(dirname "$0")/../.."

image=build/release-image-input/odd-release-image.bin
cmake --build --preset default --target make_placeholder_image
mkdir -p "$(dirname "$image")"
build/default/image/make_placeholder_image "$image" 150001 0x4F44442D494D4147
echo "made-up release image: $(stat -c %s "$image") bytes, SHA-256 $(sha256sum "$image" | cut -d' ' -f1)"

cmake --preset release-image
core_tests=(device_link_test commands_test block_buffer_test firmware_check_test updater_test simulated_mouse_test
            mouse_model_test)
cmake --build --preset release-image --target "${core_tests[@]}" fault_sweep_test \
  kernel_bed_test quelvar-bed-probe quelvar-bed-scenario-cases quelvar-flash quelvar-gadget-mouse
[ "${1:-}" = --build-only ] && exit 0

cd build/release-image
# Each part runs, whatever an earlier one gave; the step fails after them,
# naming those that failed.
failed=()
echo "-- the core tests"
for test in "${core_tests[@]}"; do
  "tests/$test" --gtest_brief=1 || failed+=("$test")
done
echo "-- the fault sweep"
tests/sweep/fault_sweep_test --gtest_brief=1 || failed+=(fault_sweep_test)
echo "-- the kernel test bed: the complete update"
env QUELVAR_BED_ONLY=complete-update QUELVAR_BED_SCENARIOS=none \
  ctest --output-on-failure -R '^KernelBed\.(CompleteUpdateFromApplicationMode|PostUpdateCommandReachesTheGadgetWithItsBytes)$' \
  || failed+=("the kernel test bed")
if [ ${#failed[@]} -gt 0 ]; then
  echo "with the odd release image, failed: ${failed[*]}" >&2
  exit 1
fi
