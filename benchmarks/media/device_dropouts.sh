#!/bin/sh
# Dropouts per minute in the audio sent and heard through the sound device, on a private
# PulseAudio and a private PipeWire (with WirePlumber and pipewire-pulse), for this build and
# another one (the one before a change), in interleaved rounds, each run a process of its own.
#   benchmarks/media/device_dropouts.sh <device_dropouts of this build> [<of another build>] [rounds]
# KALMI_BENCH_SECONDS: length of each run (default 60). Servers bind only their private sockets.
set -eu
after=$1
before=${2:-}
rounds=${3:-3}
dir=$(mktemp -d /tmp/kalmi-dropouts.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 1
  rm -rf "$dir"
}
trap cleanup EXIT INT TERM

private_env() {  # <name>: a home and runtime folder of its own
  mkdir -p "$dir/$1/home" "$dir/$1/run"
  chmod 700 "$dir/$1/run"
  echo "HOME=$dir/$1/home XDG_RUNTIME_DIR=$dir/$1/run XDG_CONFIG_HOME=$dir/$1/home/config XDG_STATE_HOME=$dir/$1/home/state"
}

wait_server() {  # <socket>
  for _ in $(seq 1 100); do
    if timeout 2 pactl --server="unix:$1" info >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "sound server at $1 did not come up" >&2
  return 1
}

add_sinks() {  # <socket>
  for s in MicFeed Speaker; do
    timeout 5 pactl --server="unix:$1" load-module module-null-sink "sink_name=$s" \
      "sink_properties=device.description=$s" >/dev/null
  done
}

# PulseAudio
eval "exec env $(private_env pulse) pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --log-target=stderr --log-level=error -L 'module-native-protocol-unix socket=$dir/pulse/pulse.sock' \
  -L module-always-sink" 2>"$dir/pulse.log" &
pids="$pids $!"
wait_server "$dir/pulse/pulse.sock"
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
