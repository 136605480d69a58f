#!/bin/sh
# Dropouts heard in one clean call of ten minutes (KALMI_BENCH_SECONDS, default 600) between two
# user agents of this build on loopback (call_quality_bench's Dropouts/Ours_Clean: a 1020 Hz tone
# each lost, repeated or padded stretch of which counts), and of another build's sipstack_peer
# (the one before a change) interleaved; Opus, or PCMU with KALMI_BENCH_CODEC=PCMU.
# KALMI_BENCH_PAUSES=1 breaks the tone by a talker's pauses (Ours_CleanWithPauses);
# KALMI_BENCH_BARESIP=1 adds the same call between two baresip (Baresip_Clean), interleaved, for
# what the machine's load costs any user agent.
#   benchmarks/media/clean_call_dropouts.sh <call_quality_bench of this build> [<sipstack_peer of another>] [rounds]
set -eu
bench=$1
before=${2:-}
rounds=${3:-1}
seconds=${KALMI_BENCH_SECONDS:-600}
filter='^dropouts/Ours_Clean/'
[ "${KALMI_BENCH_PAUSES:-0}" = 1 ] && filter='^dropouts/Ours_CleanWithPauses/'
run() {  # <label> <filter> [env]
  label=$1
  f=$2
  shift 2
  out=$(env KALMI_BENCH_SECONDS="$seconds" "$@" "$bench" \
    --benchmark_filter="$f" --benchmark_format=json 2>/dev/null) || out=""
  figures=$(printf '%s' "$out" | SECONDS_RUN="$seconds" python3 -c '
import json, os, sys
try:
    b = json.load(sys.stdin)["benchmarks"][0]
except Exception:
    print("failed"); sys.exit()
if b.get("error_message"):
    print(b["error_message"]); sys.exit()
per_min = b["dropouts_per_min"]
print("dropouts=%.0f per_min=%.2f tone_level=%.0f" % (per_min * float(os.environ["SECONDS_RUN"]) / 60, per_min, b["tone_level"]))')
  printf '%-8s %s s: %s load %s\n' "$label" "$seconds" "$figures" "$(cut -d' ' -f1 /proc/loadavg)"
}
for round in $(seq 1 "$rounds"); do
  run "ours" "$filter"
  if [ -n "$before" ]; then run "before" "$filter" KALMI_PEER="$before"; fi
  if [ "${KALMI_BENCH_BARESIP:-0}" = 1 ]; then run "baresip" '^dropouts/Baresip_Clean/'; fi
done
