#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzzers with clang and runs them: the GIF path for the given seconds (default 60),
# seeded with the bundled emoticons, the tests' hostile GIFs and the corpus test's real GIFs (when
# their packages are installed), then each check of the messages between the program and its
# fetcher process (replies, requests) for a third of that. Fails on a crash, a sanitizer report
# or an input that takes over a second. A longer run: tests/fuzz/run.sh 3600
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${1:-60}
build="$root/build/fuzz"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_CXX_COMPILER=clang++ -DVELQUIN_FUZZ=ON -DVELQUIN_BUILD_TESTS=OFF \
      -DVELQUIN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target fuzz_gifdecode fuzz_fetchreply fuzz_fetchrequest fuzz_seeds

corpus="$build/corpus"
mkdir -p "$corpus"
cp "$root"/assets/ForumGif/*.gif "$corpus"/
# Numbered: different packages ship pictures of the same name.
count=0
while read -r gif; do
    cp "$gif" "$corpus/corpus-$((count += 1)).gif"
done < <("$root/tests/fetch/gif/corpus/gif-files.sh")
# The messages: seeded with sound ones of every kind and outcome the protocol's tables allow.
mkdir -p "$build/corpus-fetchreply" "$build/corpus-fetchrequest"
"$build/tests/fuzz/fuzz_seeds" "$corpus" "$build/corpus-fetchreply" "$build/corpus-fetchrequest"
cd "$build"
# The memory limit is libFuzzer's whole-process ceiling, sanitizers' shadow memory included.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    "$build/tests/fuzz/fuzz_gifdecode" -max_total_time="$seconds" -timeout=1 \
    -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 "$corpus"

for fuzzer in fetchreply fetchrequest; do
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/tests/fuzz/fuzz_$fuzzer" -max_total_time="$((seconds / 3))" -timeout=1 \
        -rss_limit_mb=2048 -max_len=40000 -print_final_stats=1 "$build/corpus-$fuzzer"
done
