#!/usr/bin/env bash
# The reference figures for the stream-pair benchmark: two baresip instances call each other
# on 127.0.0.1 for N seconds (sine source, no sound device) with one codec, and the CPU time
# and peak memory of both processes are printed.
#   benchmarks/media/baresip_pair.sh g711|opus [seconds]
set -euo pipefail
codec=${1:-g711}
seconds=${2:-60}
case "$codec" in g711 | opus) ;; *) echo "codec: g711 or opus" >&2; exit 2 ;; esac
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# baresip also opens port+1 for TLS: keep the two instances apart.
port_a=$(free_port)
port_b=$(free_port)
while [ $((port_b - port_a)) -ge -2 ] && [ $((port_b - port_a)) -le 2 ]; do port_b=$(free_port); done
for who in a b; do
  mkdir -p "$dir/$who"
  port=$([ $who = a ] && echo "$port_a" || echo "$port_b")
  cat > "$dir/$who/config" <<CONF
poll_method epoll
sip_listen 127.0.0.1:$port
net_interface 127.0.0.1
audio_player aubridge,nil
audio_alert aubridge,nil
audio_source ausine,$([ $who = a ] && echo 500 || echo 900)
ausrc_srate 48000
auplay_srate 48000
ausrc_channels 2
auplay_channels 2
module_path /usr/lib/baresip/modules
module $codec.so
module ausine.so
module aubridge.so
module_app account.so
module_app menu.so
CONF
  touch "$dir/$who/contacts"
done
echo "<sip:a@127.0.0.1>;regint=0" > "$dir/a/accounts"
echo "<sip:b@127.0.0.1>;regint=0;answermode=auto" > "$dir/b/accounts"
timeout $((seconds + 20)) /usr/bin/time -f "b cpu_s=%U+%S peak_rss_kb=%M" -o "$dir/b.time" \
  baresip -f "$dir/b" -t $((seconds + 3)) > "$dir/b.log" 2>&1 < /dev/null &
pid_b=$!
sleep 1
timeout $((seconds + 20)) /usr/bin/time -f "a cpu_s=%U+%S peak_rss_kb=%M" -o "$dir/a.time" \
  baresip -f "$dir/a" -t $((seconds + 1)) -e "/dial sip:b@127.0.0.1:$port_b" > "$dir/a.log" 2>&1 < /dev/null
wait $pid_b || true
grep -h "Call established\|Set audio encoder" "$dir/a.log" | head -2
cat "$dir/a.time" "$dir/b.time"
