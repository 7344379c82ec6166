#!/usr/bin/env bash
# Runs the door benchmark and prints the figures: instructions per byte (callgrind, the
# measured part only), system calls per KB (strace, between the markers, node process only),
# the CPU share of a 5-second wait and the wall time of the 64 KB preview. Usage:
# bench/door/run.sh BUILD_DIR
set -euo pipefail
bench="${1:?usage: run.sh BUILD_DIR}/bench/door/door_bench"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$bench" display
valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$work/cg.out" \
  "$bench" display >/dev/null 2>"$work/cg.log"
ir=$(grep -E '^totals:' "$work/cg.out" | awk '{s+=$2} END{print s+0}')
echo "instructions: $ir for 65536 bytes = $(awk -v i="$ir" 'BEGIN{printf "%.1f", i/65536}') per byte"

strace -f -o "$work/trace" "$bench" display >/dev/null 2>&1
node=$(head -1 "$work/trace" | awk '{print $1}')
calls=$(awk -v pid="$node" '$1==pid' "$work/trace" |
  awk '/getppid\(/{n++; next} n==1{c++} END{print c+0}')
echo "system calls in the measured part: $calls = $(awk -v c="$calls" 'BEGIN{printf "%.2f", c/64}') per KB"

"$bench" wait
"$bench" preview
