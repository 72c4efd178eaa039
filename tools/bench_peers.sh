#!/bin/sh
# bench_peers.sh BUILD_DIR [ROUNDS] [CORPUS_DIR] - mirelo, in both its
# playback modes (tracker, the default, and designed), beside the Debian
# players xmp and openmpt123 (timing references only: nothing here looks at
# their sound), each a whole process pinned to one core (taskset; CPU=N picks
# the core, the last one by default), all at 44100 Hz, 16-bit stereo, linear
# interpolation, on the real modules of CORPUS_DIR (../shared/corpus beside
# the project by default; skipped when absent) and on the generated songs
# (big60 holds 60 MB of samples) and the demo module. Prints the processor's
# model and the mixer path the library runs on it, then, as medians:
#   - whole-song renders in times realtime (start-up and load included), each
#     player's peak memory, mirelo's ratio to the faster peer in each mode and
#     the geometric means of those ratios;
#   - start-up: each player's --version, its information about the smallest
#     module (mirelo --info, xmp --load-only, openmpt123 --info), and a whole
#     render of it;
#   - playback: CPU share and wake-ups per second of each player writing the
#     demo into a pipe read like a device (one 20 ms block every 20 ms), and
#     of mirelo playing it through SDL's dummy device, thread by thread.
#   - interpolated renders: mirelo's cubic beside xmp's spline and mirelo's
#     sinc beside openmpt123's 8-tap sinc (--filter 8), each pair's ratio and
#     their geometric means.
# A first round writes each render to a file to learn its length (and warms
# the caches); the timed rounds write to /dev/null. The players take turns
# within each module and the order rotates from round to round, so a slow
# spell of the machine falls on all of them. A module that a peer cannot play
# (non-zero exit or no output) is left out and named. PLAY_SECONDS=N sets the
# measured playback time (20), STARTS=N the start-up runs (21).
set -eu
build=${1:?usage: bench_peers.sh BUILD_DIR [ROUNDS] [CORPUS_DIR]}
rounds=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${3:-$here/../shared/corpus}
cpu=${CPU:-$(($(nproc) - 1))}
playseconds=${PLAY_SECONDS:-20}
starts=${STARTS:-21}
mirelo="$build/player/mirelo"
meter="$build/bench/proc_meter"
for tool in "$mirelo" "$meter" "$build/bench/gen_bench_modules" "$build/bench/mixer_path"; do
  [ -x "$tool" ] || { echo "bench_peers: $tool is not built" >&2; exit 1; }
done
for tool in xmp openmpt123 taskset; do
  command -v "$tool" >/dev/null || { echo "bench_peers: $tool is not installed" >&2; exit 1; }
done

# The model name alone can be as vague as "AMD EPYC" in a virtual machine:
# family and model number say which generation.
field() { sed -n "s/^$1[[:space:]]*: //p" /proc/cpuinfo | head -1; }
echo "processor: $(field 'model name') (family $(field 'cpu family'), model $(field model));" \
  "mirelo's mixer path there: $("$build/bench/mixer_path")"

dir=$(mktemp -d "${TMPDIR:-/tmp}/mirelo_peers_XXXXXX")
trap 'rm -rf "$dir"' EXIT
"$build/bench/gen_bench_modules" "$dir"
cp "$build/demo/mirelo_demo.xm" "$dir/demo.xm"
# name<TAB>kind<TAB>path, kind "corpus" or "generated".
list="$dir/modules"
: >"$list"
if [ -d "$corpus" ]; then
  for f in "$corpus"/*.xm; do
    [ -f "$f" ] && printf '%s\tcorpus\t%s\n' "$(basename "$f" .xm)" "$f" >>"$list"
  done
else
  echo "bench_peers: no corpus at $corpus; generated songs only" >&2
fi
for m in gen4 gen16 gen32 big60 demo; do printf '%s\tgenerated\t%s\n' "$m" "$dir/$m.xm" >>"$list"; done

# The command line of player $1 writing module $2 to standard output.
command_of() {
  case $1 in
    mirelo) echo "$mirelo --interpolation linear -o - $2" ;;
    designed) echo "$mirelo -m designed -o - $2" ;;
    mirelo-cubic) echo "$mirelo --interpolation cubic -o - $2" ;;
    mirelo-sinc) echo "$mirelo --interpolation sinc -o - $2" ;;
    xmp-spline) echo "xmp --nocmd --norc -q -f 44100 -i spline -b 16 -o - $2" ;;
    openmpt-sinc) echo "openmpt123 --batch --quiet --stdout --samplerate 44100 --filter 8 --no-float --dither 0 $2" ;;
    xmp) echo "xmp --nocmd --norc -q -f 44100 -i linear -b 16 -o - $2" ;;
    openmpt123) echo "openmpt123 --batch --quiet --stdout --samplerate 44100 --filter 2 --no-float --dither 0 $2" ;;
  esac
}
# One run of player $1 on module path $2 into $3: "STATUS WALL_US CPU_US MAXRSS_KB".
measure() {
  # shellcheck disable=SC2046
  taskset -c "$cpu" "$meter" run "$3" -- $(command_of "$1" "$2")
}
players="mirelo designed xmp openmpt123"

# The untimed first round: each render's length in bytes; modules that a
# player cannot render are dropped.
lengths="$dir/lengths"
kept="$dir/kept"
: >"$lengths"
: >"$kept"
while IFS="$(printf '\t')" read -r name kind path; do
  good=1
  for p in $players; do
    set -- $(measure "$p" "$path" "$dir/out.raw")
    bytes=$(stat -c %s "$dir/out.raw")
    if [ "$1" != 0 ] || [ "$bytes" -eq 0 ]; then
      echo "bench_peers: $p cannot play $name; left out" >&2
      good=0
    fi
    echo "$name $p $bytes" >>"$lengths"
  done
  [ "$good" = 1 ] && printf '%s\t%s\t%s\n' "$name" "$kind" "$path" >>"$kept"
done <"$list"
rm -f "$dir/out.raw"

echo "bench-peers: $rounds rounds over $(wc -l <"$kept") modules, pinned to CPU $cpu" >&2
results="$dir/results"
: >"$results"
r=0
while [ "$r" -lt "$rounds" ]; do
  while IFS="$(printf '\t')" read -r name kind path; do
    set -- $players
    i=0
    while [ "$i" -lt $((r % 4)) ]; do set -- "$2" "$3" "$4" "$1"; i=$((i + 1)); done
    for p in "$@"; do
      echo "$name $kind $p $(measure "$p" "$path" /dev/null)" >>"$results"
    done
  done <"$kept"
  r=$((r + 1))
  echo "  round $r done" >&2
done

# The interpolations beyond linear, side by side on the same modules:
# mirelo's cubic against xmp's spline (xmp's default), mirelo's sinc against
# openmpt123's 8-tap sinc (--filter 8, its default). The pairs swap places
# from round to round.
quality="$dir/quality"
: >"$quality"
r=0
while [ "$r" -lt "$rounds" ]; do
  while IFS="$(printf '\t')" read -r name kind path; do
    if [ $((r % 2)) = 0 ]; then set -- mirelo-cubic xmp-spline mirelo-sinc openmpt-sinc
    else set -- openmpt-sinc mirelo-sinc xmp-spline mirelo-cubic; fi
    for p in "$@"; do
      echo "$name $kind $p $(measure "$p" "$path" /dev/null)" >>"$quality"
    done
  done <"$kept"
  r=$((r + 1))
  echo "  interpolation round $r done" >&2
done

# Start-up: --version, the information about the smallest module kept, then
# a whole render of it.
small=$(while IFS="$(printf '\t')" read -r name kind path; do
  echo "$(stat -c %s "$path") $name $path"; done <"$kept" | sort -n | head -1)
set -- $small
smallname=$2
smallpath=$3
startups="$dir/startups"
: >"$startups"
info_of() {
  case $1 in
    mirelo) echo "$mirelo --info $2" ;;
    xmp) echo "xmp --load-only $2" ;;
    openmpt123) echo "openmpt123 --info $2" ;;
  esac
}
i=0
while [ "$i" -lt "$starts" ]; do
  for p in mirelo xmp openmpt123; do
    # shellcheck disable=SC2046
    echo "version $p $(taskset -c "$cpu" "$meter" run /dev/null -- "$(command_of "$p" x | cut -d' ' -f1)" --version)" >>"$startups"
    # shellcheck disable=SC2046
    echo "info $p $(taskset -c "$cpu" "$meter" run /dev/null -- $(info_of "$p" "$smallpath"))" >>"$startups"
    echo "render $p $(measure "$p" "$smallpath" /dev/null)" >>"$startups"
  done
  i=$((i + 1))
done

# Playback of the demo, one player after the other.
echo "bench-peers: playback, ${playseconds} s each after 3 s" >&2
playback="$dir/playback"
: >"$playback"
for p in mirelo xmp openmpt123; do
  # shellcheck disable=SC2046
  taskset -c "$cpu" "$meter" play 3 "$playseconds" 176400 -- $(command_of "$p" "$dir/demo.xm") |
    sed "s/^/pipe $p /" >>"$playback" || echo "bench_peers: $p did not play the demo" >&2
done
SDL_AUDIODRIVER=dummy taskset -c "$cpu" "$meter" play 3 "$playseconds" 0 -- \
  "$mirelo" -s $((playseconds + 10)) "$dir/demo.xm" | sed "s/^/device mirelo /" >>"$playback" ||
  echo "bench_peers: mirelo did not play the demo through the dummy device" >&2

awk -v smallname="$smallname" -v playseconds="$playseconds" '
  function median(list,   n, v, i, j, tmp) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  FILENAME ~ /lengths$/ { bytes[$1 " " $2] = $3; next }
  FILENAME ~ /results$/ {
    if (!($1 in kindof)) { order[++modules] = $1; kindof[$1] = $2 }
    wall[$1 " " $3] = wall[$1 " " $3] " " $5; rss[$1 " " $3] = rss[$1 " " $3] " " $7; next
  }
  FILENAME ~ /startups$/ { start[$1 " " $2] = start[$1 " " $2] " " $4; next }
  FILENAME ~ /playback$/ {
    if ($3 == "process") { pcpu[$1 " " $2] = $4; pwake[$1 " " $2] = $5 }
    else if ($1 == "device") {
      kind = ($6 == "main") ? "main" : ($5 ~ /^SDL/) ? "sdl" : "lib"
      tcpu[kind] += $7; twake[kind] += $8
    }
    next
  }
  END {
    printf "Whole-song render, times realtime (audio seconds / wall seconds of the process), and peak memory;\n"
    printf "mirelo in tracker mode (the default) and in designed mode, each against the faster peer\n"
    printf "%-22s %7s  %8s %8s %8s %8s  %8s %8s  %6s %6s %6s\n", "module", "audio s", "tracker", "designed", "xmp", "openmpt", "trk/best", "des/best", "MB", "xmp MB", "mpt MB"
    split("mirelo designed xmp openmpt123", names, " ")
    for (i = 1; i <= modules; i++) {
      m = order[i]
      secs = bytes[m " mirelo"] / 176400
      for (p = 1; p <= 4; p++) {
        rt[p] = (bytes[m " " names[p]] / 176400) / (median(wall[m " " names[p]]) / 1e6)
        mb[p] = median(rss[m " " names[p]]) / 1024
      }
      best = rt[3] > rt[4] ? rt[3] : rt[4]
      k = kindof[m]
      for (p = 1; p <= 2; p++) {
        ratio[p] = rt[p] / best
        km = k " " names[p]
        logsum[km] += log(ratio[p]); count[km]++
        if (!(km in lowest) || ratio[p] < lowest[km]) { lowest[km] = ratio[p]; lowname[km] = m }
      }
      memlog[k] += log(mb[1] / mb[3]); memcount[k]++
      printf "%-22s %7.1f  %8.0f %8.0f %8.0f %8.0f  %7.2fx %7.2fx  %6.1f %6.1f %6.1f\n", m, secs, rt[1], rt[2], rt[3], rt[4], ratio[1], ratio[2], mb[1], mb[3], mb[4]
    }
    for (k in memcount) {
      for (p = 1; p <= 2; p++) {
        km = k " " names[p]
        printf "%s modules (%d), %s mode: mirelo / faster peer, geometric mean %.2fx, lowest %.2fx (%s)\n", k, count[km], (p == 1) ? "tracker" : "designed", exp(logsum[km] / count[km]), lowest[km], lowname[km]
      }
      printf "%s modules (%d): peak memory / xmp, geometric mean %.2f\n", k, memcount[k], exp(memlog[k] / memcount[k])
    }
    # The generated songs differ only in their channels: the cost of a channel
    # is the slope of the time per audio frame from 4 to 32 channels.
    if (("gen4 mirelo") in wall && ("gen32 mirelo") in wall) {
      printf "cost of a channel per frame (gen4 to gen32):"
      for (p = 1; p <= 4; p++) {
        name = names[p]
        t4 = median(wall["gen4 " name]) * 1e3 / (bytes["gen4 " name] / 4)
        t32 = median(wall["gen32 " name]) * 1e3 / (bytes["gen32 " name] / 4)
        printf " %s %.2f ns", name, (t32 - t4) / 28
      }
      printf "\n"
    }
    printf "\nStart-up, wall ms of the whole process (median of each)\n"
    printf "%-40s %8s %8s %8s\n", "", "mirelo", "xmp", "openmpt"
    printf "%-40s %8.2f %8.2f %8.2f\n", "--version", median(start["version mirelo"]) / 1e3, median(start["version xmp"]) / 1e3, median(start["version openmpt123"]) / 1e3
    printf "%-40s %8.2f %8.2f %8.2f\n", "information about " smallname, median(start["info mirelo"]) / 1e3, median(start["info xmp"]) / 1e3, median(start["info openmpt123"]) / 1e3
    printf "%-40s %8.2f %8.2f %8.2f\n", "whole render of " smallname, median(start["render mirelo"]) / 1e3, median(start["render xmp"]) / 1e3, median(start["render openmpt123"]) / 1e3
    printf "\nPlayback of the demo, %d s measured: %% of a core, wake-ups per second\n", playseconds
    printf "%-52s %8s %10s\n", "", "CPU %", "wake-ups/s"
    split("mirelo xmp openmpt123", names, " ")
    for (p = 1; p <= 3; p++)
      if (("pipe " names[p]) in pcpu)
        printf "%-52s %8.3f %10.1f\n", names[p] " into a paced pipe, whole process", pcpu["pipe " names[p]], pwake["pipe " names[p]]
    if ("device mirelo" in pcpu) {
      printf "%-52s %8.3f %10.1f\n", "mirelo through the dummy device, whole process", pcpu["device mirelo"], pwake["device mirelo"]
      printf "%-52s %8.3f %10.1f\n", "  the library'"'"'s own threads", tcpu["lib"], twake["lib"]
      printf "%-52s %8.3f %10.1f\n", "  SDL'"'"'s threads (the device)", tcpu["sdl"], twake["sdl"]
      printf "%-52s %8.3f %10.1f\n", "  the player'"'"'s main thread", tcpu["main"], twake["main"]
    }
  }' "$lengths" "$results" "$startups" "$playback"

# The interpolation table: each module's times realtime through each pair,
# the ratio mirelo / peer, and the geometric means (goal: 2x).
awk '
  function median(list,   n, v, i, j, tmp) {
    n = split(list, v, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
    return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  FILENAME ~ /lengths$/ { bytes[$1 " " $2] = $3; next }
  {
    if (!($1 in seen)) { order[++modules] = $1; seen[$1] = 1 }
    wall[$1 " " $3] = wall[$1 " " $3] " " $5
  }
  END {
    printf "\nInterpolated whole-song renders, times realtime: mirelo cubic against xmp spline, mirelo sinc\n"
    printf "against openmpt123 --filter 8\n"
    printf "%-22s %7s  %8s %8s %7s  %8s %8s %7s\n", "module", "audio s", "cubic", "spline", "ratio", "sinc", "mpt sinc", "ratio"
    for (i = 1; i <= modules; i++) {
      m = order[i]
      secs = bytes[m " mirelo"] / 176400
      c = secs / (median(wall[m " mirelo-cubic"]) / 1e6)
      x = (bytes[m " xmp"] / 176400) / (median(wall[m " xmp-spline"]) / 1e6)
      s = secs / (median(wall[m " mirelo-sinc"]) / 1e6)
      o = (bytes[m " openmpt123"] / 176400) / (median(wall[m " openmpt-sinc"]) / 1e6)
      printf "%-22s %7.1f  %8.0f %8.0f %6.2fx  %8.0f %8.0f %6.2fx\n", m, secs, c, x, c / x, s, o, s / o
      lc += log(c / x); ls += log(s / o); n++
    }
    if (n) printf "geometric mean over %d modules: cubic / spline %.2fx, sinc / openmpt sinc %.2fx\n", n, exp(lc / n), exp(ls / n)
  }' "$lengths" "$quality"
