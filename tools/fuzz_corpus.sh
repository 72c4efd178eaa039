#!/bin/sh
# fuzz_corpus.sh NAME SECONDS MAX_LEN [LIBFUZZER OPTION...] - grows the saved
# corpus fuzz/corpus/NAME of the fuzz target build-fuzz/fuzz/NAME_fuzz by
# SECONDS of fuzzing from its generated seeds and the saved corpus alone (never
# the real modules, whose bytes must not be committed), then minimises it:
# libFuzzer's -merge=1 keeps, beyond what the seeds cover, only the inputs
# that reach code no other input reaches (-use_counters=0: reaching it more
# often does not count), so the corpus stays small and quick to replay. No
# input grows past MAX_LEN bytes. Run by make fuzz-corpus.
set -eu
name=${1:?usage: fuzz_corpus.sh NAME SECONDS MAX_LEN [OPTION...]}
seconds=${2:?}
maxlen=${3:?}
shift 3
fuzzer=build-fuzz/fuzz/${name}_fuzz
seeds=build-fuzz/fuzz/seeds/$name
saved=fuzz/corpus/$name
grow=build-fuzz/fuzz/grow/$name
merged=build-fuzz/fuzz/merged/$name
[ -x "$fuzzer" ] || { echo "fuzz_corpus: $fuzzer is not built" >&2; exit 1; }
rm -rf "$grow" "$merged"
mkdir -p "$grow" "$merged" "$saved"
from="$saved"
[ -d "$seeds" ] && from="$seeds $saved"
# shellcheck disable=SC2086  # $from is a list of folders without spaces
"$fuzzer" "$@" -max_len="$maxlen" -max_total_time="$seconds" "$grow" $from
# The seeds go first, so the merge keeps only what they do not already
# cover; they are generated at build time and leave again before saving.
[ -d "$seeds" ] && cp "$seeds"/* "$merged"/
"$fuzzer" "$@" -max_len="$maxlen" -merge=1 -use_counters=0 "$merged" "$saved" "$grow"
if [ -d "$seeds" ]; then
  for seed in "$seeds"/*; do rm -f "$merged/$(basename "$seed")"; done
fi
rm -rf "$saved"
mv "$merged" "$saved"
echo "$saved: $(ls "$saved" | wc -l) inputs, $(du -sk "$saved" | cut -f1) KiB"
