#!/usr/bin/env bash
# Two baresip instances call each other on 127.0.0.1 for N seconds with one codec, set up like
# our stack's calls: 16 kHz mono audio, Opus mono in VOIP mode at complexity 5 and 32 kbit/s
# with in-band FEC (10 % expected loss), 20 ms packets. a plays a tone file to b; the CPU time
# and peak memory of both processes are printed ("a cpu_s=U+S peak_rss_kb=M").
#   benchmarks/media/baresip_pair.sh g711|opus [seconds] [tone of a in Hz] [player of b]
# The player of b defaults to none (aubridge); "pulse,<sink>" plays it on a PulseAudio sink.
# With sound devices on both ends, BARESIP_DEVICES_A / BARESIP_DEVICES_B="<source>,<sink>" make
# that end record from PulseAudio source <source> and play on <sink> (no tone file).
# The jitter buffer is baresip's default, 5-10 frames, unless BARESIP_JITTER_FRAMES says e.g. 3-6.
set -euo pipefail
codec=${1:-g711}
seconds=${2:-60}
tone_a=${3:-500}
player_b=${4:-aubridge,nil}
jitter_frames=${BARESIP_JITTER_FRAMES:-5-10}
case "$codec" in g711 | opus) ;; *) echo "codec: g711 or opus" >&2; exit 2 ;; esac
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# A 16 kHz mono tone long enough for the call (baresip's file source plays a file once).
tone() {
  python3 - "$1" "$2" "$((seconds + 10))" <<'PY'
import math, struct, sys, wave
path, freq, secs = sys.argv[1], float(sys.argv[2]), int(sys.argv[3])
w = wave.open(path, "wb"); w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
w.writeframes(b"".join(struct.pack("<h", int(round(8000 * math.sin(2 * math.pi * freq * i / 16000)))) for i in range(16000 * secs)))
PY
}
# baresip also opens port+1 for TLS: keep the two instances apart.
port_a=$(free_port)
port_b=$(free_port)
while [ $((port_b - port_a)) -ge -2 ] && [ $((port_b - port_a)) -le 2 ]; do port_b=$(free_port); done
for who in a b; do
  mkdir -p "$dir/$who"
  port=$([ $who = a ] && echo "$port_a" || echo "$port_b")
  devices=$([ $who = a ] && echo "${BARESIP_DEVICES_A:-}" || echo "${BARESIP_DEVICES_B:-}")
  if [ -n "$devices" ]; then
    source="pulse,${devices%%,*}"
    player="pulse,${devices#*,}"
  else
    tone "$dir/$who/tone.wav" "$([ $who = a ] && echo "$tone_a" || echo 900)"
    source="aufile,$dir/$who/tone.wav"
    player=$([ $who = a ] && echo aubridge,nil || echo "$player_b")
  fi
  cat > "$dir/$who/config" <<CONF
poll_method epoll
sip_listen 127.0.0.1:$port
net_interface 127.0.0.1
audio_player $player
audio_alert aubridge,nil
audio_source $source
jitter_buffer_delay $jitter_frames
ausrc_srate 16000
auplay_srate 16000
ausrc_channels 1
auplay_channels 1
opus_bitrate 32000
opus_stereo no
opus_sprop_stereo no
opus_complexity 5
opus_application voip
opus_inbandfec yes
opus_packet_loss 10
opus_dtx no
module_path /usr/lib/baresip/modules
module $codec.so
module aufile.so
module aubridge.so
module pulse.so
module_app account.so
module_app menu.so
CONF
  touch "$dir/$who/contacts"
done
echo "<sip:a@127.0.0.1>;regint=0;ptime=20" > "$dir/a/accounts"
echo "<sip:b@127.0.0.1>;regint=0;ptime=20;answermode=auto" > "$dir/b/accounts"
timeout $((seconds + 20)) /usr/bin/time -f "b cpu_s=%U+%S peak_rss_kb=%M" -o "$dir/b.time" \
  baresip -f "$dir/b" -t $((seconds + 3)) > "$dir/b.log" 2>&1 < /dev/null &
pid_b=$!
sleep 1
timeout $((seconds + 20)) /usr/bin/time -f "a cpu_s=%U+%S peak_rss_kb=%M" -o "$dir/a.time" \
  baresip -f "$dir/a" -t $((seconds + 1)) -e "/dial sip:b@127.0.0.1:$port_b" > "$dir/a.log" 2>&1 < /dev/null
wait $pid_b || true
grep -h "Call established\|Set audio encoder\|audio: Set\|aufile:" "$dir/a.log" | head -4
cat "$dir/a.time" "$dir/b.time"
