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
"$build/tests/fuzz/fuzz_seeds" "$corpus"
cd "$build"
# The memory limit is libFuzzer's whole-process ceiling, sanitizers' shadow memory included.
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 QT_QPA_PLATFORM=offscreen \
    "$build/tests/fuzz/fuzz_gifdecode" -max_total_time="$seconds" -timeout=1 \
    -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 "$corpus"

# The messages: a first byte for the number of descriptors that come with it, then its bytes;
# seeded with sound ones (a reply, a request and a connection's message of each kind).
for fuzzer in fetchreply fetchrequest; do
    mkdir -p "$build/corpus-$fuzzer"
done
/usr/bin/python3 - "$build" <<'PY'
import struct, sys
build = sys.argv[1]
def reply(kind, outcome=0, status=0, canvas=(0, 0), loops=0, frame=0, delay=0, offset=0,
          pixels=b""):
    return struct.pack("<Iiqiiiiii", kind, outcome, status, *canvas, loops, frame, delay,
                       offset) + pixels
def replies(*messages):
    return bytes([0]) + b"".join(struct.pack("<H", len(m)) + m for m in messages)
def request(kind, address=b"", authorities=b"", descriptors=0, download=0):
    pane = (137, 121, 1.5) if kind == 1 else (0, 0, 0.0)
    head = struct.pack("<III4xqqqqQiid", kind, len(address), len(authorities), 8000, 2 << 20,
                       64 << 10, 5, download, *pane)
    return bytes([descriptors]) + head + address + authorities
def connection(outcome, peer=b"", proxy=b"", descriptors=0):
    head = struct.pack("<IIiII", 3, 7, outcome, len(peer), len(proxy))
    return bytes([descriptors]) + head + peer + proxy
def connection_request(download, address):
    return bytes([0]) + struct.pack("<QII", download, 7, len(address)) + address
folder = b"http://127.0.0.1:8642/ForumGif/Cell.gif"
seeds = {
    # A 10 x 10 canvas in a 137 x 121 pane at scale 1.5: frames of 15 x 15 pixels.
    "fetchreply": [b"\0" + reply(0), b"\0" + reply(1, canvas=(10, 10), loops=-1),
                   b"\0" + reply(2, frame=3, delay=100, pixels=b"\x80" * 400),
                   b"\0" + reply(3, 0, 200), b"\0" + reply(3, 4, 404),
                   replies(reply(0), reply(1, canvas=(10, 10)),
                           reply(2, delay=100, pixels=b"\x80" * 600),
                           reply(2, delay=100, offset=600, pixels=b"\x80" * 300),
                           reply(2, frame=1, delay=40, pixels=b"\x80" * 900), reply(3, 0, 200)),
                   replies(reply(0), reply(3, 15)),
                   connection_request(1, folder), connection_request(0, folder)],
    "fetchrequest": [request(1, folder, descriptors=1, download=1),
                     request(0, b"https://f.example/ForumGif/Angel.gif", b"/tmp/ca.pem"),
                     request(2), connection(0, b"127.0.0.1", descriptors=1),
                     connection(0, b"::1", b"socks5h://proxy:1080", descriptors=1),
                     connection(8)],
}
for fuzzer, messages in seeds.items():
    for i, message in enumerate(messages):
        with open(f"{build}/corpus-{fuzzer}/seed-{i}", "wb") as out:
            out.write(message)
PY
for fuzzer in fetchreply fetchrequest; do
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
        "$build/tests/fuzz/fuzz_$fuzzer" -max_total_time="$((seconds / 3))" -timeout=1 \
        -rss_limit_mb=2048 -max_len=40000 -print_final_stats=1 "$build/corpus-$fuzzer"
done
