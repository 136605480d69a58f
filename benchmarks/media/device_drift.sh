#!/bin/sh
# A microphone and a speaker on clocks 0.2 % either side of the system's, on a private PulseAudio:
# a pipe source "Mic" and a pipe sink "Speaker" whose FIFOs device_drift feeds and drains at
# 1.002 x and 0.998 x their nominal 48 kHz by the steady clock. Runs device_drift of this build
# and of another one (the one before a change) in interleaved rounds, each run a process of its
# own on the same devices, and sums the figures up per build.
#   benchmarks/media/device_drift.sh <device_drift of this build> [<of another build>] [rounds]
# KALMI_BENCH_SECONDS: length of each run (default 600). Each run's whole output (every jump's
# time, every marker's delay) is kept in the folder KALMI_BENCH_LOG names (default: a new one
# under /tmp, printed first). The server binds only its private socket.
set -eu
after=$1
before=${2:-}
rounds=${3:-1}
dir=$(mktemp -d /tmp/kalmi-drift.XXXXXX)
log=${KALMI_BENCH_LOG:-$(mktemp -d /tmp/kalmi-drift-log.XXXXXX)}
mkdir -p "$log"
pids=""
. "$(dirname "$0")/sound_servers.sh"
trap cleanup EXIT INT TERM

start_pulse
socket=$dir/pulse/pulse.sock
# use_system_clock_for_timing=no: the sink renders whenever its FIFO has room, so its reader's
# pace is the speaker's clock; the source takes what is written as it comes.
timeout 5 pactl --server="unix:$socket" load-module module-pipe-source source_name=Mic file="$dir/mic.fifo" \
  format=s16le rate=48000 channels=1 source_properties=device.description=Mic >/dev/null
timeout 5 pactl --server="unix:$socket" load-module module-pipe-sink sink_name=Speaker file="$dir/speaker.fifo" \
  format=s16le rate=48000 channels=1 use_system_clock_for_timing=no sink_properties=device.description=Speaker >/dev/null
echo "runs' output in $log; ${KALMI_BENCH_SECONDS:-600} s each"

for round in $(seq 1 "$rounds"); do
  # Each round starts with the other build, so neither always runs on a server fresh from the last.
  order="after before"
  [ $((round % 2)) -eq 0 ] && order="before after"
  for build in $order; do
    bin=$after
    [ "$build" = before ] && bin=$before
    [ -n "$bin" ] || continue
    out="$log/round$round-$build.txt"
    PULSE_SERVER="unix:$socket" "$bin" "$dir/mic.fifo" "$dir/speaker.fifo" >"$out" 2>&1 || echo "failed" >>"$out"
    printf 'round %s %-6s %s load %s\n' "$round" "$build" "$(head -n 1 "$out")" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done

# Per build: mean packets/s, jumps per 10 minutes sent and heard, and the mean change of each
# direction's delay from the first marker to the last; then the other build against this one.
summary() {  # <build>
  cat "$log"/round*-"$1".txt 2>/dev/null | awk -v s="${KALMI_BENCH_SECONDS:-600}" -v b="$1" '
    $1 == "pps" {
      n++; pps += $2; sj += $4; hj += $6
      split($8, m, ">"); split($10, k, ">")
      if (m[1] >= 0 && m[2] >= 0) { mn++; mg += m[2] - m[1]; ms += m[1] }
      if (k[1] >= 0 && k[2] >= 0) { kn++; kg += k[2] - k[1]; ks += k[1] }
    }
    END {
      if (!n) exit
      printf "%s %d runs: pps %.3f sent-jumps/10min %.1f heard-jumps/10min %.1f mic-delay %.0f ms %+.0f ms speaker-delay %.0f ms %+.0f ms\n",
        b, n, pps / n, sj * 600 / s / n, hj * 600 / s / n, mn ? ms / mn : -1, mn ? mg / mn : 0, kn ? ks / kn : -1, kn ? kg / kn : 0
    }'
}
echo "summary (delay: at the first marker, then its change by the last)"
a=$(summary after)
b=$(summary before)
[ -n "$a" ] && echo "$a"
[ -n "$b" ] && echo "$b"
if [ -n "$a" ] && [ -n "$b" ]; then
  printf '%s\n%s\n' "$a" "$b" | awk '{ pps[NR] = $5; sj[NR] = $7; hj[NR] = $9; mg[NR] = $13; kg[NR] = $18 }
    END { printf "after - before: pps %+.3f sent-jumps/10min %+.1f heard-jumps/10min %+.1f mic-delay growth %+.0f ms speaker-delay growth %+.0f ms\n",
      pps[1] - pps[2], sj[1] - sj[2], hj[1] - hj[2], mg[1] - mg[2], kg[1] - kg[2] }'
fi
