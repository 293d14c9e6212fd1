# shellcheck shell=bash disable=SC2154
# SPDX-License-Identifier: MIT
# The far-network rows: the GIF folder served over http and https from behind a proxy that
# delays every chunk by half a round trip each way and, for the rows that name it, lets the
# server's bytes out under TCP's slow start; how long clicks take to show a picture from a far
# forum. Sourced by bench/run.sh.

# Each scheme has a server of its own that keeps connections open, as forums' servers do
# (busybox httpd closes each after its response), on its port, behind a delay proxy listening
# one port up.
declare -A far_port=([http]=8650 [https]=8652) far_proxy=()
far_schemes=(http)
# Cells: 7 (Cell) after start-up, 4 (Blabla) later, 3 (BigLaugh, 36 KB in 16 frames, the first
# one within its first 2.4 KB), 5 (Bleah) after the server closed its connections, and 9 (Clean)
# with the grey square between them.
read -ra first_cell <<<"$(cell_centre 7)"
read -ra later_cell <<<"$(cell_centre 4)"
read -ra streamed_cell <<<"$(cell_centre 3)"
read -ra reopened_cell <<<"$(cell_centre 5)"
read -ra grey_cell <<<"$(cell_centre 9)"
grey=0x808080
grey=0x808080

# Makes a test authority and a certificate for 127.0.0.1 signed by it, and lays the system's
# list of authorities plus this one over the system's file, in this run's own mount namespace
# only: the file itself is never written, and the laying over ends with the run. The program
# (libcurl over OpenSSL) and plain-fetch.py read that file. Fails, with a note, when the run has
# no mount namespace of its own.
trust_test_authority() {
    local tls=$tmp/tls system=/etc/ssl/certs/ca-certificates.crt serial
    if [ -z "${VELQUIN_BENCH_HOST_MOUNTS:-}" ] ||
        [ "$(readlink /proc/self/ns/mnt)" = "$VELQUIN_BENCH_HOST_MOUNTS" ]; then
        note "https rows skipped: no mount namespace of the run's own to trust a test authority in"
        return 1
    fi
    if [ ! -f "$system" ]; then
        note "https rows skipped: $system, the system's list of authorities, is missing"
        return 1
    fi
    mkdir -p "$tls"
    serial=0x$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')
    {
        openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
            -subj "/CN=Velquin benchmark authority" -addext "basicConstraints=critical,CA:TRUE" \
            -addext "keyUsage=critical,keyCertSign" -keyout "$tls/ca.key" -out "$tls/ca.pem" &&
            openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
                -subj "/CN=127.0.0.1" -keyout "$tls/server.key" -out "$tls/server.csr" &&
            printf '%s\n' subjectAltName=IP:127.0.0.1 extendedKeyUsage=serverAuth \
                basicConstraints=CA:FALSE >"$tls/server.ext" &&
            openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
                -set_serial "$serial" -days 2 -extfile "$tls/server.ext" -out "$tls/server.pem"
    } >"$tls/openssl.log" 2>&1 || die "cannot make the test certificates: $(cat "$tls/openssl.log")"
    cat "$system" "$tls/ca.pem" >"$tls/bundle.pem"
    if ! mount --bind "$tls/bundle.pem" "$system" 2>"$tls/mount.log"; then
        note "https rows skipped: cannot lay the test authority over $system: $(cat "$tls/mount.log")"
        return 1
    fi
}

far_address() {
    echo "$1://127.0.0.1:$((far_port[$1] + 1))/ForumGif/"
}

# Starts the keep-alive server of a scheme and its delay proxy, and waits for both to listen.
serve_far() {
    local scheme=$1 port=${far_port[$1]} tls=()
    if [ "$scheme" = https ]; then
        tls=(--cert "$tmp/tls/server.pem" --key "$tmp/tls/server.key")
    fi
    : >"$tmp/origin-$scheme.out"
    : >"$tmp/proxy-$scheme.log"
    /usr/bin/python3 "$here/origin.py" --port "$port" --directory "$tmp/www" "${tls[@]}" \
        >"$tmp/origin-$scheme.out" 2>"$tmp/origin-$scheme.log" &
    children+=("$!")
    # Slow start only for the rows that name it (SIGUSR2 turns it on and off).
    /usr/bin/python3 "$here/delay-proxy.py" --port $((port + 1)) --target "$port" --rtt "$rtt" \
        --no-slow-start --log "$tmp/proxy-$scheme.log" 2>"$tmp/proxy-$scheme.err" &
    children+=("$!")
    far_proxy[$scheme]=$!
    for _ in $(seq 100); do
        grep -q '^listening' "$tmp/origin-$scheme.out" && grep -q '^listening' "$tmp/proxy-$scheme.log" &&
            return 0
        sleep 0.1
    done
    die "cannot serve the GIF folder over $scheme:" \
        "$(cat "$tmp/origin-$scheme.log" "$tmp/proxy-$scheme.err")"
}

# Lines of a kind in a proxy's log so far.
proxy_count() {
    grep -c "^$1 " "$2" || true
}

# Shows the grey square once the pane's last load is surely over, and waits for it: the next
# click's picture is then the only strong colour the pane shows, whether the pane clears before
# it or not.
show_grey() {
    local rc=0
    sleep "$settle"
    "$probe" click-shade "$window" "${grey_cell[@]}" "${pane[@]}" "$grey" >/dev/null || rc=$?
    [ "$rc" = 0 ] || note "the grey square did not show ($rc); the click after it may be skipped"
    pointer_away
    sleep "$settle"
}

# The 36 KB GIF, which slow start lets out in two rounds on a kept connection: click to first
# frame, and click to the last byte the proxy handed the program, from the proxy's log, which
# sees where a response ends even when it is encrypted. Recorded as METRIC_first_SCHEME and
# METRIC_last_SCHEME.
measure_streamed() {
    local scheme=$1 metric=$2 out rc=0 shown pressed
    out=$("$probe" --print-press click-picture "$window" "${streamed_cell[@]}" "${pane[@]}") ||
        rc=$?
    pointer_away
    # Long enough for the rest of the file, even over a connection opened anew.
    sleep "$(awk -v r="$rtt" 'BEGIN {s = 5 * r / 1000; print (s > 1 ? s : 1)}')"
    case $rc in
    0)
        read -r shown pressed <<<"$out"
        record "${metric}_first_$scheme" velquin "$shown"
        record "${metric}_last_$scheme" velquin "$(awk -v p="$pressed" '
            $1 == "down" && $3 >= p {last = $3}
            END {if (last != "") printf "%.1f", 1000 * (last - p); else print "timeout"}' \
            "$tmp/proxy-$scheme.log")"
        ;;
    3) record "${metric}_first_$scheme" velquin timeout ;;
    4) note "${metric}_first_$scheme: the pane showed a picture before the click; run skipped" ;;
    *) die "the probe failed ($rc) measuring ${metric}_first_$scheme" ;;
    esac
}

# One run over a scheme: a plain client's two GETs for the floor, then the program's clicks.
run_far() {
    local scheme=$1 address plain accepted closed
    local log=$tmp/proxy-$scheme.log
    address=$(far_address "$scheme")
    plain=$(/usr/bin/python3 "$here/plain-fetch.py" "${address}Cell.gif") ||
        die "a plain client cannot fetch ${address}Cell.gif through the delay proxy"
    record "far_plain_new_$scheme" velquin "${plain% *}"
    record "far_plain_kept_$scheme" velquin "${plain#* }"

    accepted=$(proxy_count accept "$log")
    launch "$velquin" "velquin-$scheme" --gif-folder "$address"
    sleep "$settle"
    measure_click "far_first_$scheme" click-preview "$window" "${first_cell[@]}" "${pane[@]}"
    pointer_away
    show_grey
    measure_click "far_later_$scheme" click-picture "$window" "${later_cell[@]}" "${pane[@]}"
    pointer_away
    show_grey
    measure_streamed "$scheme" far_streamed
    show_grey
    kill -USR2 "${far_proxy[$scheme]}"
    measure_streamed "$scheme" far_slow
    kill -USR2 "${far_proxy[$scheme]}"
    show_grey
    # The server closes its kept connections; the program has a moment to open one anew.
    closed=$(proxy_count close "$log")
    kill -USR1 "${far_proxy[$scheme]}"
    sleep 1
    record "far_closed_$scheme" velquin "$(awk -v from="$closed" '
        $1 == "close" && ++n > from && $4 == "idle" {idle++} END {print idle + 0}' "$log")"
    measure_click "far_reopened_$scheme" click-picture "$window" "${reopened_cell[@]}" "${pane[@]}"
    pointer_away
    close_and_wait "velquin-$scheme"
    record "far_connections_$scheme" velquin $(($(proxy_count accept "$log") - accepted))
}

run_far_rows() {
    local run scheme
    trust_test_authority && far_schemes+=(https)
    for scheme in "${far_schemes[@]}"; do
        serve_far "$scheme"
    done
    echo "bench: far network, $rtt ms round trip: $far_runs runs after $far_warmups warm-up over" \
        "${far_schemes[*]}" >&2
    for ((run = 0; run < far_warmups + far_runs; ++run)); do
        recording=$((run >= far_warmups ? 1 : 0))
        for scheme in "${far_schemes[@]}"; do
            run_far "$scheme"
        done
        echo "bench: far network, run $((run + 1)) of $((far_warmups + far_runs)) done" >&2
    done
    recording=1
}
