#!/usr/bin/env bash
# Runs the fuzz targets of a fuzz build all at once, so that they share the
# machine's processors, for as long as gives each target about SECONDS of a
# processor (SECONDS on a machine of three processors or more, half as long
# again on two). Each starts from the seeds it writes and the inputs kept in
# tests/fuzz (copied into a scratch corpus of the build); an input that fails
# goes to the target's artifacts folder. Every target's log is shown at the
# end; any target that failed fails the run.
#   fuzz.sh BUILD_DIR SECONDS
set -euo pipefail
dir=${1:?usage: fuzz.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz.sh BUILD_DIR SECONDS}
src=$(cd "$(dirname "$0")/.." && pwd)
cd "$dir"

# target, corpus folder (in tests/fuzz and in the build), artifacts folder
targets=("daemon_fuzz corpus artifacts" "decoder_fuzz corpus-decoder artifacts-decoder"
  "archive_fuzz corpus-archive artifacts-archive")
cpus=$(nproc)
share=$((cpus < ${#targets[@]} ? cpus : ${#targets[@]}))
wall=$(((seconds * ${#targets[@]} + share - 1) / share))
echo "fuzz: ${#targets[@]} targets at once on $cpus processors, ${wall} s each"

pids=()
for t in "${targets[@]}"; do
  read -r name corpus artifacts <<< "$t"
  mkdir -p "$corpus" "$artifacts"
  if [ -d "$src/tests/fuzz/$corpus" ]; then cp -r "$src/tests/fuzz/$corpus/." "$corpus/"; fi
  KVT_FUZZ_SEEDS=$corpus "bin/$name" -max_total_time="$wall" -max_len=8192 -artifact_prefix="$artifacts/" \
    -print_final_stats=1 "$corpus" > "$name.log" 2>&1 &
  pids+=($!)
done

failed=()
for i in "${!targets[@]}"; do
  read -r name _ <<< "${targets[$i]}"
  if ! wait "${pids[$i]}"; then failed+=("$name"); fi
done
for t in "${targets[@]}"; do
  read -r name _ <<< "$t"
  echo "== $name ($dir/$name.log)"
  # The start and the final figures; a failure's whole report.
  if [[ " ${failed[*]} " == *" $name "* ]]; then cat "$name.log"; else grep -E '^(INFO: Seed|INFO: Loaded|stat::|Done )' "$name.log" || true; fi
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
