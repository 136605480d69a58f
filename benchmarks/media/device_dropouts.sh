#!/bin/sh
# Dropouts per minute in the audio sent and heard through the sound device, on a private
# PulseAudio and a private PipeWire (with WirePlumber and pipewire-pulse), for this build and
# another one (the one before a change), in interleaved rounds, each run a process of its own.
#   benchmarks/media/device_dropouts.sh <device_dropouts of this build> [<of another build>] [rounds]
# KALMI_BENCH_SECONDS: length of each run (default 60); KALMI_BENCH_SERVERS: "pulse", "pipewire" or
# both (default). Servers bind only their private sockets.
set -eu
after=$1
before=${2:-}
rounds=${3:-3}
dir=$(mktemp -d /tmp/kalmi-dropouts.XXXXXX)
pids=""
. "$(dirname "$0")/sound_servers.sh"
trap cleanup EXIT INT TERM

add_sinks() {  # <socket>
  for s in MicFeed Speaker; do
    timeout 5 pactl --server="unix:$1" load-module module-null-sink "sink_name=$s" \
      "sink_properties=device.description=$s" >/dev/null
  done
}

start_pulse
add_sinks "$dir/pulse/pulse.sock"

# PipeWire, its session manager and its PulseAudio server, on a session bus of their own
penv=$(private_env pipewire)
bus=$(env $penv dbus-daemon --session --fork --print-address=1 --print-pid=1 --address="unix:path=$dir/pipewire/bus")
pids="$pids $(echo "$bus" | sed -n 2p)"
penv="$penv DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/pipewire/bus"
for prog in pipewire wireplumber pipewire-pulse; do
  env $penv "$prog" 2>>"$dir/pipewire.log" &
  pids="$pids $!"
  sleep 1
done
wait_server "$dir/pipewire/run/pulse/native"
add_sinks "$dir/pipewire/run/pulse/native"
sleep 2

for round in $(seq 1 "$rounds"); do
  for server in pulse:"$dir/pulse/pulse.sock" pipewire:"$dir/pipewire/run/pulse/native"; do
    name=${server%%:*}
    case " ${KALMI_BENCH_SERVERS:-pulse pipewire} " in *" $name "*) ;; *) continue ;; esac
    socket=${server#*:}
    for build in after before; do
      bin=$after
      [ "$build" = before ] && bin=$before
      [ -n "$bin" ] || continue
      printf 'round %s %-8s %-6s ' "$round" "$name" "$build"
      line=$(PULSE_SERVER="unix:$socket" "$bin") || line="failed"
      echo "$line load $(cut -d' ' -f1 /proc/loadavg)"
    done
  done
done
