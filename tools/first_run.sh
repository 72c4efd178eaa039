#!/bin/sh
# The first run as a new user has it: a bare Debian 12 root (debootstrap's
# minbase variant, which has neither make nor git) with the project copied in
# (without .git and build trees), then the README's two commands in it, as
# they are written, each timed. Not part of `make test`: it downloads some
# 300 packages and runs the whole test suite, 5 to 15 minutes.
#   sh tools/first_run.sh [ROOT]
# JOBS=N, when set, goes to make inside (it defaults to every processor).
# As root, with debootstrap (installed through apt when missing). The root
# is made in ROOT (build-firstrun/root by default) and removed afterwards;
# the transcript is ROOT.log. The mirror is the one apt uses here.
set -u
cd "$(dirname "$0")/.." || exit 1
project=$(pwd)
root=${1:-$project/build-firstrun/root}
log=$root.log
[ "$(id -u)" = 0 ] || { echo "first_run.sh: needs root (debootstrap, chroot, mount)" >&2; exit 1; }

# The first Debian mirror of apt's sources, one-line or deb822 style.
mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
           2>/dev/null | sed -n -e 's|^deb  *\(\[[^]]*\]  *\)\{0,1\}\(http[^ ]*/debian\)/\{0,1\} .*|\2|p' \
           -e 's|^URIs: *\(http[^ ]*/debian\)/\{0,1\}$|\1|p' | head -n 1)
[ -n "$mirror" ] || { echo "first_run.sh: no Debian mirror in apt's sources" >&2; exit 1; }
command -v debootstrap >/dev/null 2>&1 || sh tools/install-deps.sh debootstrap || exit 1

cleanup() {
  for m in dev proc; do
    mountpoint -q "$root/$m" && umount -R "$root/$m"
  done
  # Never remove a tree with anything still mounted below it.
  if grep -q " $root/" /proc/mounts; then
    echo "first_run.sh: $root still has mounts; left in place" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {  # step NAME COMMAND...: runs it into the transcript and times it
  name=$1; shift
  start=$(date +%s)
  echo "### $name" >>"$log"
  "$@" >>"$log" 2>&1
  status=$?
  echo "$name: status $status after $(($(date +%s) - start)) s" | tee -a "$log"
  return $status
}

# What the README says to type, run in the root as a shell there would.
inside() {
  chroot "$root" /usr/bin/env -i HOME=/root TERM=xterm LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin ${JOBS:+JOBS=$JOBS} \
    /bin/sh -c "cd /root/mirelo && $1" </dev/null
}

mkdir -p "$(dirname "$root")"
[ -e "$root" ] && cleanup
: >"$log"
echo "first run on a bare Debian 12 root from $mirror" | tee -a "$log"
step "debootstrap --variant=minbase bookworm" \
  debootstrap --variant=minbase bookworm "$root" "$mirror" || exit 1
# What the root needs from this machine to reach the mirror: its resolver,
# and apt's settings for that mirror (validity checks, index choices).
cp /etc/resolv.conf "$root/etc/resolv.conf"
for f in /etc/apt/apt.conf.d/*; do
  grep -q '^Acquire::' "$f" 2>/dev/null && cp "$f" "$root/etc/apt/apt.conf.d/"
done
mount -t proc proc "$root/proc" && mount --rbind /dev "$root/dev" || exit 1
mkdir -p "$root/root/mirelo"
tar -C "$project" --exclude=./.git --exclude='./build*' --exclude='*.wav' -cf - . |
  tar -C "$root/root/mirelo" -xf - || exit 1
for tool in make git; do
  inside "command -v $tool" >/dev/null && echo "the root has $tool" >&2 && exit 1
done

# The README's first command: without a sound card it must say so and how
# to render the song, and end with the demo's status; the second must pass.
step "sh tools/make.sh play" inside "sh tools/make.sh play"
play=$?
grep -q "make demo.wav" "$log" || { echo "play gave no way to hear the song" >&2; exit 1; }
step "sh tools/make.sh test" inside "sh tools/make.sh test"
test=$?
echo "play: status $play; test: status $test; transcript in $log"
[ "$test" = 0 ]
