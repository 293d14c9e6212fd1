#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Velquin with warnings as errors and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELQUIN_WERROR=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure "$@"
