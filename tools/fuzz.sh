#!/bin/sh
# Runs every fuzz harness of a sanitizer build open-ended, one after the
# other, for SECONDS each: new inputs go to a working corpus in the build
# tree (the committed corpus in fuzz/corpus/ is only read), findings to
# BUILD/fuzz-findings/. Inputs are cut at 16 KiB while fuzzing (the large
# reproducers in the corpus still run whole in the regression run).
# Usage: tools/fuzz.sh BUILD SECONDS [NAME...]
set -eu
build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
names=${*:-$(cd "$root/fuzz" && ls *.cpp | sed 's/\.cpp$//')}
mkdir -p "$build/fuzz-findings"
status=0
for name in $names; do
  work="$build/fuzz-corpus/$name"
  mkdir -p "$work"
  echo "== fuzz_$name for ${seconds} s"
  nice -n 19 "$build/fuzz_$name" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 -max_len=16384 \
    -artifact_prefix="$build/fuzz-findings/$name-" "$work" "$root/fuzz/corpus/$name" || status=1
done
exit $status
