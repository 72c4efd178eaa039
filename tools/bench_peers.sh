#!/bin/sh
# bench_peers.sh BUILD_DIR [ROUNDS] - renders the generated benchmark songs
# (and the demo module) with mirelo and with the Debian players xmp and
# openmpt123, all at 44100 Hz, 16-bit stereo, linear interpolation. A first
# round writes each render to a file, to learn its length (and to warm the
# caches); the timed rounds write to /dev/null, so disk speed stays out of
# the times. The players take turns within each round and the order rotates
# from round to round, so a slow spell of the machine falls on all of them.
# Prints the median time of each, in times realtime, and mirelo's ratios.
# The peers are timing references only: nothing here looks at their sound.
set -eu
build=${1:?usage: bench_peers.sh BUILD_DIR [ROUNDS]}
rounds=${2:-5}
mirelo="$build/player/mirelo"
for tool in "$mirelo" "$build/bench/gen_bench_modules"; do
  [ -x "$tool" ] || { echo "bench_peers: $tool is not built" >&2; exit 1; }
done
for tool in xmp openmpt123; do
  command -v "$tool" >/dev/null || { echo "bench_peers: $tool is not installed" >&2; exit 1; }
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/mirelo_peers_XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/gen_bench_modules" "$dir"
cp "$build/demo/mirelo_demo.xm" "$dir/demo.xm"
modules="gen4 gen16 gen32 demo"

# One render into $2 (a file or /dev/null): prints the microseconds taken.
render() {  # tool output module
  start=$(date +%s%N)
  case $1 in
    mirelo) "$mirelo" -o - "$dir/$3.xm" >"$2" ;;
    xmp) xmp --nocmd --norc -q -f 44100 -i linear -b 16 -o "$2" "$dir/$3.xm" >/dev/null 2>&1 ;;
    openmpt123) openmpt123 --batch --quiet --stdout --samplerate 44100 --filter 2 --no-float \
                  --dither 0 "$dir/$3.xm" >"$2" 2>/dev/null ;;
  esac
  end=$(date +%s%N)
  echo $(( (end - start) / 1000 ))
}

# The untimed first round: each render's length in bytes.
lengths="$dir/lengths"
: >"$lengths"
for m in $modules; do
  for p in mirelo xmp openmpt123; do
    render "$p" "$dir/out.raw" "$m" >/dev/null
    echo "$m $p $(stat -c %s "$dir/out.raw")" >>"$lengths"
  done
done
rm -f "$dir/out.raw"

echo "bench-peers: $rounds rounds over $modules" >&2
results="$dir/results"
: >"$results"
players="mirelo xmp openmpt123"
r=0
while [ "$r" -lt "$rounds" ]; do
  for m in $modules; do
    # Rotate the order of the players by the round number.
    set -- $players
    i=0
    while [ "$i" -lt $(( r % 3 )) ]; do set -- "$2" "$3" "$1"; i=$((i + 1)); done
    for p in "$@"; do
      echo "$m $p $(render "$p" /dev/null "$m")" >>"$results"
    done
  done
  r=$((r + 1))
  echo "  round $r done" >&2
done

# Median time per module and player; the audio's length from the bytes.
awk -v modules="$modules" '
  FNR == NR { bytes[$1 " " $2] = $3; next }
  { key = $1 " " $2; n[key]++; t[key, n[key]] = $3 }
  function median(key,   i, j, k, v, tmp) {
    k = n[key]
    for (i = 1; i <= k; i++) v[i] = t[key, i]
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
    return (k % 2) ? v[(k + 1) / 2] : (v[k / 2] + v[k / 2 + 1]) / 2
  }
  END {
    printf "%-7s %8s  %12s %12s %12s  %10s %10s\n", "module", "audio s", "mirelo xRT", "xmp xRT", "openmpt xRT", "vs xmp", "vs openmpt"
    printf "%s\n", "----------------------------------------------------------------------------------------"
    split(modules, ms, " ")
    for (i = 1; i in ms; i++) {
      m = ms[i]
      for (p = 1; p <= 3; p++) {
        name = (p == 1) ? "mirelo" : (p == 2) ? "xmp" : "openmpt123"
        key = m " " name
        secs[p] = bytes[key] / 176400
        rt[p] = secs[p] / (median(key) / 1e6)
      }
      printf "%-7s %8.1f  %12.0f %12.0f %12.0f  %9.2fx %9.2fx\n", m, secs[1], rt[1], rt[2], rt[3], rt[1] / rt[2], rt[1] / rt[3]
    }
    print "(median of each; times realtime = audio seconds / wall seconds of the whole process, start-up and load included)"
  }' "$lengths" "$results"
