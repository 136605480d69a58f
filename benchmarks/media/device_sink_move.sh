#!/bin/sh
# Runs dry and dropouts heard after the sound server moves a call's playback to a sink of more
# latency, for this build and another one (the one before a change), in interleaved rounds, each
# run a process of its own with a private sound server of its own.
#   benchmarks/media/device_sink_move.sh <device_sink_move of this build> [<of another build>] [rounds]
# KALMI_BENCH_SECONDS: length of each run after the move (default 150); KALMI_BENCH_SERVERS=pipewire
# moves between PipeWire's null sinks instead of PulseAudio's.
set -eu
after=$1
before=${2:-}
rounds=${3:-3}
for round in $(seq 1 "$rounds"); do
  echo "round $round (load $(cut -d' ' -f1-3 /proc/loadavg))"
  echo "  this build:  $("$after")"
  if [ -n "$before" ]; then echo "  other build: $("$before")"; fi
done
