#!/usr/bin/env bash
# run.sh: builds the fuzz targets with clang and runs them from the committed
# seed corpus, FUZZ_SECONDS (default 60) for each of webroot and the codec,
# half that for the channel protocol's decoder and the MCAP reader;
# the codec's time is shared between its two targets (codec: survives any
# bytes; codec_diff: decodes as the tree-based decoder did). Any crash fails
# the run.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${FUZZ_SECONDS:-60}
dir=${FUZZ_BUILD_DIR:-build-fuzz}
CC=clang-14 CXX=clang++-14 cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDRIVORA_BUILD_FUZZ=ON \
  -DDRIVORA_SANITIZE=address -DDRIVORA_BUILD_TESTS=OFF -DDRIVORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$dir" -j"$(nproc)" --target codec_fuzz codec_diff_fuzz channel_fuzz mcap_fuzz webroot_fuzz
half=$(( (seconds + 1) / 2 ))
for run in codec:codec:$half codec_diff:codec:$half channel:channel:$half mcap:mcap:$half webroot:webroot:$seconds; do
  IFS=: read -r target corpus time <<<"$run"
  echo "== fuzzing $target for ${time}s"
  work=$(mktemp -d)
  cp -r "tests/fuzz/corpus/$corpus/." "$work/"
  ASAN_OPTIONS=detect_leaks=1 "$dir/bin/${target}_fuzz" -max_total_time="$time" -max_len=8192 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$dir/${target}-" "$work" 2>&1 | tail -n 12
  rm -rf "$work"
done
