#!/bin/sh
# Builds the sanitizer tree from scratch ROUNDS times at a high -j and stops
# at the first failure: a generated file written by two unordered rules at
# once (a race a parallel build can lose) fails some rounds, not
# all; a rule that runs twice in a round fails it even when it won. Not
# part of `make test`: it takes a few minutes.
#   sh tools/build_race.sh [ROUNDS] [JOBS]
# ROUNDS defaults to 10, JOBS to four times the processors. The whole tree is
# built in one make (targets named one by one would be built in turn, which
# hides a race). The tree is build-race/ beside the sources, and a failed
# round's log is left in build-race-log/build.log.
cd "$(dirname "$0")/.." || exit 1
rounds=${1:-10}
jobs=${2:-$(($(nproc) * 4))}
tree=build-race
mkdir -p build-race-log && log=build-race-log/build.log
round=1
while [ "$round" -le "$rounds" ]; do
  rm -rf "$tree"
  start=$(date +%s)
  if ! { cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Debug -DMIRELO_DEVICE=ON -DMIRELO_DEMO=ON \
           -DMIRELO_PLAYER=ON -DMIRELO_TESTS=ON -DMIRELO_FUZZ=OFF -DMIRELO_WERROR=ON \
           -DMIRELO_SANITIZE=address,undefined &&
         cmake --build "$tree" -j"$jobs"; } >"$log" 2>&1; then
    echo "round $round of $rounds failed at -j$jobs; the build's output:" >&2
    grep -n -i -B2 -A2 'error' "$log" | head -40 >&2
    exit 1
  fi
  # Each generated file's rule runs once; a second run is the race, even
  # when this round happened to win it.
  twice=$(sed -n 's/^\[ *[0-9]*%\] \(Generating\|Composing\|Writing\) /\1 /p' "$log" | sort | uniq -d)
  if [ -n "$twice" ]; then
    echo "round $round of $rounds ran a rule more than once: $twice" >&2
    exit 1
  fi
  echo "round $round of $rounds built at -j$jobs in $(($(date +%s) - start)) s"
  round=$((round + 1))
done
rm -rf "$tree" build-race-log
echo "$rounds rounds built without a failure"
