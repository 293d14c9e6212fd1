#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Velquin with warnings as errors and runs every test; then the unit and widget tests
# again under AddressSanitizer and UndefinedBehaviorSanitizer, beside the fuzzers (the GIF
# decoder's for a minute, the messages' for 20 s each).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
# Line tables are all the debug information a failure's report needs; full debug information
# would make both builds a sixth slower.
lines_only=(-DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_WERROR=ON "${lines_only[@]}"
cmake --build build/test
# The unit and widget tests spend most of their time waiting (deadlines, timers, servers), so
# two run at once; the end-to-end tests, which drive and time real windows, run one at a time.
ctest --test-dir build/test --output-on-failure -L unit -j2 "$@"
ctest --test-dir build/test --output-on-failure -LE unit "$@"

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_WERROR=ON \
      -DVELQUIN_SANITIZE=ON -DVELQUIN_BUILD_BENCH=OFF "${lines_only[@]}"
cmake --build build/sanitize
# The fuzzers keep one core busy for about two minutes; the sanitized unit tests, which mostly
# wait, run beside them. Their output follows the tests'.
fuzz_log=$(mktemp)
trap 'rm -f "$fuzz_log"' EXIT
tests/fuzz/run.sh 60 >"$fuzz_log" 2>&1 &
fuzzing=$!
status=0
ctest --test-dir build/sanitize --output-on-failure -L unit -j2 "$@" || status=$?
fuzzed=0
wait "$fuzzing" || fuzzed=$?
cat "$fuzz_log"
[ "$fuzzed" -eq 0 ] || echo "the fuzzers failed ($fuzzed)" >&2
exit $((status != 0 || fuzzed != 0))
