#!/bin/sh
# Mouth-to-ear delay at 15 s and at 60 s into a PCMU call of two user agents of one kind, of this
# build, of another one (the one before a change) and of baresip with a 3-6 frame jitter buffer,
# in interleaved rounds, each a process of its own, so that the machine's load hits all alike;
# and each side's share: capture to RTP and RTP to playback, beside the sound server's own.
#   benchmarks/media/mouth_to_ear.sh <call_quality_bench of this build> [<sipstack_peer of another>] [rounds]
set -eu
bench=$1
before=${2:-}
rounds=${3:-3}
run() {  # <label> <filter> [env]
  label=$1
  filter=$2
  shift 2
  out=$(env "$@" "$bench" --benchmark_filter="$filter" --benchmark_format=json 2>/dev/null) || out=""
  figures=$(printf '%s' "$out" | python3 -c '
import json, sys
try:
    b = json.load(sys.stdin)["benchmarks"][0]
except Exception:
    print("failed"); sys.exit()
keys = ["mouth_to_ear_ms", "mouth_to_ear_60s_ms", "server_in_ms", "capture_to_rtp_ms", "server_out_ms", "rtp_to_playback_ms"]
print(b.get("error_message", "") or " ".join("%s=%.0f" % (k, b[k]) for k in keys if k in b))')
  printf '%-22s %s load %s\n' "$label" "$figures" "$(cut -d' ' -f1 /proc/loadavg)"
}
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  run "ours mouth-to-ear" '^mouthToEar/Ours/'
  if [ -n "$before" ]; then run "before mouth-to-ear" '^mouthToEar/Ours/' KALMI_PEER="$before"; fi
  run "baresip 3-6" '^mouthToEar/Baresip_Jitter3to6/'
  run "ours shares" '^delay/Ours/'
  if [ -n "$before" ]; then run "before shares" '^delay/Ours/' KALMI_PEER="$before"; fi
done
