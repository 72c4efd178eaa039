#!/bin/sh
# bench_pulse.sh - playback cost through a real sound server: a private
# PulseAudio daemon with one null sink, and mirelo, xmp and openmpt123 (the
# last two when installed, as black-box references) each playing the demo
# song into it for SECONDS after 3 s, whole process: CPU share of a core and
# wake-ups per second, every thread included (SDL's audio thread, the
# library's refill thread). Then mirelo at each LATENCY given, and at the
# interpolations of INTERPOLATIONS ("cubic linear" by default: xmp plays its
# spline, a cubic, by default; openmpt123 an 8-tap sinc, as mirelo's player
# does). PROBE_LATENCIES ("15 20 160") are where the latency probe listens.
#   sh tools/bench_pulse.sh BUILD [SECONDS] [LATENCY...]
# Prints one line per player: "NAME CPU_PERCENT WAKEUPS_PER_S" (THREADS=1:
# each thread's too). Exits 0
# without numbers (saying why) when pulseaudio is not installed.
set -e
build=$1
seconds=${2:-20}
[ $# -ge 2 ] && shift 2 || shift $#
if ! command -v pulseaudio >/dev/null; then
  echo "bench-pulse: pulseaudio is not installed: playback measured through SDL's dummy driver only" >&2
  exit 0
fi
meter="$build/bench/proc_meter"
mirelo="$build/player/mirelo"
song="$build/demo/mirelo_demo.xm"
dir=$(mktemp -d /tmp/mirelo_pulse_XXXXXX)
mkdir -p "$dir/run/pulse" "$dir/home"
chmod 700 "$dir/run"
export XDG_RUNTIME_DIR="$dir/run" HOME="$dir/home" PULSE_RUNTIME_PATH="$dir/run/pulse"
export PULSE_SERVER="unix:$dir/run/pulse/native"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --disable-shm=yes --use-pid-file=no \
  -F /dev/null --load="module-null-sink sink_name=mirelo_null rate=44100 channels=2 format=s16le" \
  --load=module-native-protocol-unix >"$dir/daemon.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; rm -rf "$dir"' EXIT
i=0
while [ ! -S "$dir/run/pulse/native" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
play() {
  name=$1
  shift
  "$meter" play 3 "$seconds" 0 -- "$@" | awk -v n="$name" -v t="${THREADS:-0}" '
    $1 == "process" { print n, $2, $3 }
    $1 == "thread" && t { print "  " $3, $4, $5, $6 }'
}
play_secs=$((seconds + 10))
echo "Playback of the demo through a PulseAudio null sink, $seconds s measured:" \
  "% of a core, wake-ups per second (whole process)"
SDL_AUDIODRIVER=pulseaudio play mirelo "$mirelo" -s "$play_secs" "$song"
for latency in "$@"; do
  SDL_AUDIODRIVER=pulseaudio play "mirelo--latency-$latency" "$mirelo" --latency "$latency" -s "$play_secs" "$song"
done
for interpolation in ${INTERPOLATIONS-cubic linear}; do
  SDL_AUDIODRIVER=pulseaudio play "mirelo--interpolation-$interpolation" "$mirelo" \
    --interpolation "$interpolation" -s "$play_secs" "$song"
done
for latency in ${PROBE_LATENCIES-15 20 160}; do
  echo "a gain change and a fade through the null sink, --latency $latency:"
  SDL_AUDIODRIVER=pulseaudio "$build/bench/latency_probe" "$latency" mirelo_null.monitor 2>/dev/null | sed 's/^/  /'
done
# Each at its own default interpolation: xmp spline, openmpt123 8-tap sinc.
if command -v xmp >/dev/null; then play xmp xmp -q -d pulseaudio "$song"; fi
if command -v openmpt123 >/dev/null; then play openmpt123 openmpt123 --batch -q "$song"; fi
