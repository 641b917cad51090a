#!/usr/bin/env bash
# Builds one of the fuzzers (this folder's project, with clang, in build/fuzz)
# and runs it for a bounded time: QUELVAR_FUZZ_SECONDS, 60 s unless it says
# otherwise. The committed corpora seed the run and replay every earlier find
# first; new inputs go to a scratch corpus in build/fuzz, so the run leaves the
# checkout as it was. A crash fails the run and leaves its input in
# build/fuzz/artifacts/.
#
#   fuzz/run.sh TARGET SCRATCH [OPTION...] [--] SEED_CORPUS...
#
# SCRATCH is the scratch corpus's folder in build/fuzz. The options:
#   --timeout S          one input may run S seconds (default 10)
#   --max-len N          inputs up to N bytes (default: libFuzzer's own)
#   --dict FILE          libFuzzer's dictionary
#   --artifact-name P    the crash input's name starts with P in build/fuzz/artifacts/
# Each run has libFuzzer's memory limit of 2048 MB and prints its final
# statistics. Run from anywhere; paths are of the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: fuzz/run.sh TARGET SCRATCH [OPTION...] [--] SEED_CORPUS...}
scratch=${2:?usage: fuzz/run.sh TARGET SCRATCH [OPTION...] [--] SEED_CORPUS...}
shift 2
seconds="${QUELVAR_FUZZ_SECONDS:-60}"
build=build/fuzz
timeout=10 max_len='' dict='' artifact_name=''
while [ $# -gt 0 ]; do
  case $1 in
    --timeout) timeout=$2; shift 2 ;;
    --max-len) max_len=$2; shift 2 ;;
    --dict) dict=$2; shift 2 ;;
    --artifact-name) artifact_name=$2; shift 2 ;;
    --) shift; break ;;
    --*) echo "fuzz/run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "fuzz/run.sh: no seed corpus" >&2; exit 2; }

# Fuzzers may be built and run side by side (CI runs its fuzz steps at once):
# one configures and builds the shared folder at a time.
mkdir -p "$build"
(
  flock 9
  CC=clang CXX=clang++ cmake -S fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
  cmake --build "$build" -j2 --target "$target"
) 9> "$build/.build-lock"

mkdir -p "$build/$scratch" "$build/artifacts"
flags=(-max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=2048)
[ -z "$max_len" ] || flags+=(-max_len="$max_len")
flags+=(-print_final_stats=1)
[ -z "$dict" ] || flags+=(-dict="$dict")
flags+=(-artifact_prefix="$build/artifacts/$artifact_name")
set -x
"$build/$target" "${flags[@]}" "$build/$scratch" "$@"
