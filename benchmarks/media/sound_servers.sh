# Private sound servers for the device benchmarks (sourced): each in a folder of its own under
# $dir, its processes' ids collected in $pids; cleanup (the caller's trap) ends them and removes
# $dir.

cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 1
  rm -rf "$dir"
}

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

start_pulse() {  # PulseAudio on $dir/pulse/pulse.sock, no modules but its socket and a fallback sink
  eval "exec env $(private_env pulse) pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --log-target=stderr --log-level=error -L 'module-native-protocol-unix socket=$dir/pulse/pulse.sock' \
    -L module-always-sink" 2>"$dir/pulse.log" &
  pids="$pids $!"
  wait_server "$dir/pulse/pulse.sock"
}
