#!/bin/sh
# One bounded fuzzing run: <fuzzer> <seed corpus> <work folder> <seconds>. New inputs go to the
# work folder, never into the committed seeds; a finding is kept there as crash-*, leak-*,
# timeout-* or oom-* and the run fails.
set -eu
fuzzer="$1" seeds="$2" work="$3" seconds="$4"
rm -rf "$work"
mkdir -p "$work/corpus"
exec "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds"
