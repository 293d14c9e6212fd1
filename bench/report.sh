# shellcheck shell=bash disable=SC2154
# SPDX-License-Identifier: MIT
# The table bench/run.sh prints from the recorded figures: medians, spreads, ratios against the
# reference, and the verdicts against the targets. Sourced by bench/run.sh.

# "median min max count timeouts" of one metric of one program; empty when nothing was measured.
stats() {
    awk -v metric="$1" -v program="$2" '
        $1 == metric && $2 == program {
            if ($3 == "timeout") timeouts++; else values[n++] = $3
        }
        END {
            if (n + timeouts == 0) exit
            for (i = 1; i < n; i++) {
                v = values[i]
                for (j = i - 1; j >= 0 && values[j] > v; j--) values[j + 1] = values[j]
                values[j + 1] = v
            }
            if (n == 0) { printf "- - - 0 %d\n", timeouts; exit }
            median = n % 2 ? values[(n - 1) / 2] : (values[n / 2 - 1] + values[n / 2]) / 2
            printf "%s %s %s %d %d\n", median, values[0], values[n - 1], n, timeouts
        }' "$results"
}

# Formats "median (min-max)" scaled by a factor, or "-" when there is nothing.
cell() {
    local scale=$1 digits=$2
    shift 2
    [ $# -ge 5 ] || { echo "-"; return; }
    if [ "$4" = 0 ]; then
        echo "none ($5 timeouts)"
        return
    fi
    awk -v m="$1" -v lo="$2" -v hi="$3" -v n="$4" -v t="$5" -v f="$scale" -v d="$digits" 'BEGIN {
        text = sprintf("%." d "f (%." d "f-%." d "f)", m * f, lo * f, hi * f)
        if (n == 1) text = sprintf("%." d "f", m * f)
        if (t > 0) text = text sprintf(", %d timeouts", t)
        print text
    }'
}

row_format="%-52s %-20s %-20s %-6s %-16s %s\n"
# One line of the table; a target is "ratio LIMIT" (against the reference) or "max LIMIT". The
# figures are velquin's own runs', or those of the runs named by an eighth argument.
row() {
    local label=$1 metric=$2 scale=$3 digits=$4 unit=$5 kind=$6 limit=$7 v r ratio="-" verdict="-"
    local target="-" program=${8:-velquin}
    read -ra v <<<"$(stats "$metric" "$program")"
    read -ra r <<<"$(stats "$metric" reference)"
    if [ ${#v[@]} -ge 5 ] && [ ${#r[@]} -ge 5 ] && [ "${v[3]}" != 0 ] && [ "${r[3]}" != 0 ]; then
        ratio=$(awk -v a="${v[0]}" -v b="${r[0]}" \
            'BEGIN {if (b > 0) printf "%.2f", a / b; else print "-"}')
    fi
    case $kind in
    ratio)
        target="<= $limit x ref"
        if [ "$ratio" != "-" ]; then
            verdict=$(awk -v a="$ratio" -v l="$limit" 'BEGIN {print (a <= l ? "ok" : "MISS")}')
        fi
        ;;
    max)
        target="<= $limit $unit"
        if [ ${#v[@]} -ge 5 ]; then
            verdict=$(awk -v m="${v[0]}" -v f="$scale" -v l="$limit" -v t="${v[4]}" -v n="${v[3]}" \
                'BEGIN {print (n > 0 && t == 0 && m * f <= l ? "ok" : "MISS")}')
        fi
        ;;
    esac
    # shellcheck disable=SC2059
    printf "$row_format" "$label ($unit)" "$(cell "$scale" "$digits" "${v[@]}")" \
        "$(cell "$scale" "$digits" "${r[@]}")" "$ratio" "$target" "$verdict"
}

print_report() {
    local growth mb verdict scheme
    # The growth of resident memory from 10 to all selections, from one long run.
    growth=$(awk '$1 == "rss_10" {a = $3} $1 == "rss_n" {b = $3}
        END {if (a != "" && b != "") print b - a}' "$results")
    mb=$(awk 'BEGIN {printf "%.6f", 1024 / 1e6}')

    cat <<EOF

Velquin against a bare Qt window (647 x 302, one label); $startup_pairs start-up pairs, then
$runs runs, each after $warmups warm-up, programs alternating, median (min-max); Xvfb
1280x1024x24 without a window manager.
Machine: $(nproc) cores, load average $load at the start; $(date -u '+%Y-%m-%d %H:%M UTC').

EOF
    # shellcheck disable=SC2059
    printf "$row_format" "figure" "velquin" "reference" "ratio" "target" "verdict"
    row "start-up to first painted frame" startup 1 1 ms ratio 1.05
    row "processor time to first painted frame" startup_cpu 1 1 ms ratio 1.10
    [ -z "$startup_only" ] || return 0
    row "peak resident memory after settling" peak "$mb" 1 MB ratio 1.25
    row "idle CPU, nothing selected" idle_none 1 2 % max 0.5
    row "idle CPU, preview animating" idle_preview 1 2 % max 2
    row "click on a cell to first GIF frame" preview 1 1 ms max 30
    row "click on the tick to clipboard readable" clipboard 1 1 ms max 20
    row "idle CPU, 1024 px GIF animating (8 frames, 20 ms)" idle_large 1 2 % max 2
    row "idle CPU, 1024 px GIF animating (200 frames, 20 ms)" idle_long 1 2 % max 2
    row "memory while the 200-frame GIF plays - before it" long_rss "$mb" 1 MB max 4
    row "click on the 200-frame GIF to its first frame" long_first 1 1 ms - -
    row "200-frame GIF: first frame to the next" long_moves 1 1 ms max 300
    row "click on a cell while a hostile GIF loads, to marker" hostile_marker 1 1 ms max 50
    row "memory after the hostile GIF - before it" hostile_rss "$mb" 1 MB max 2
    if [ -n "$growth" ]; then
        verdict=$(awk -v g="$growth" -v f="$mb" 'BEGIN {print (g * f <= 2 ? "ok" : "MISS")}')
        # shellcheck disable=SC2059
        printf "$row_format" "memory after $selections selections - after 10 (MB)" \
            "$(awk -v g="$growth" -v f="$mb" 'BEGIN {printf "%+.1f", g * f}')" "-" "-" "<= 2 MB" \
            "$verdict"
    fi
    echo
    echo "For information, no target:"
    row "fetcher process, resident memory after settling" fetcher_rss "$mb" 1 MB - -
    row "fetcher process, proportional memory after settling" fetcher_pss "$mb" 1 MB - -
    row "peak memory plus the fetcher's resident memory" peak_with_fetcher "$mb" 1 MB - -
    row "fetcher process, address space at its peak" fetcher_vm_peak "$mb" 1 MB - -
    row "fetcher start-up to its sandbox closed" fetcher_start 1 2 ms - -
    row "fetcher without its sandbox: start-up to libcurl set up" fetcher_start 1 2 ms - - \
        velquin-unconfined
    row "fetcher without its sandbox: resident memory" fetcher_rss "$mb" 1 MB - - velquin-unconfined
    row "fetcher without its sandbox: proportional memory" fetcher_pss "$mb" 1 MB - - \
        velquin-unconfined
    row "fetcher without its sandbox: address space at its peak" fetcher_vm_peak "$mb" 1 MB - - \
        velquin-unconfined
    row "peak resident memory after the 200-frame GIF" long_peak "$mb" 1 MB - -
    row "fetcher process, peak resident memory after the 200-frame GIF" long_fetcher_peak "$mb" 1 \
        MB - -
    row "X server CPU, velquin idle, nothing selected" x_idle_none 1 2 % - -
    row "X server CPU, velquin idle, preview animating" x_idle_preview 1 2 % - -
    row "close request to process end" close 1 0 ms - -
    row "resident memory after 10 selections" rss_10 "$mb" 1 MB - -
    row "resident memory after $selections selections" rss_n "$mb" 1 MB - -
    row "selections handled per second (long run)" selection_rate 1 0 "/s" - -
    row "GIFs served for the last $((selections - 10)) selections" served 1 0 "count" - -
    row "fetcher process CPU, idle after the selections" fetcher_idle 1 2 % - -
    cat <<EOF

A far forum: $rtt ms round trip through a delay proxy (half of it each way, one more to open
a connection), servers keeping connections open; $far_runs runs after $far_warmups warm-up.
Rows marked "slow start" let the server's bytes out as TCP's slow start does: 10 segments of
1448 bytes in a round, twice as many a round trip later, back to 10 after $((rtt + 200)) ms idle.

EOF
    # shellcheck disable=SC2059
    printf "$row_format" "figure" "velquin" "-" "-" "target" "verdict"
    for scheme in "${far_schemes[@]}"; do
        row "first click after start-up to first frame, $scheme" "far_first_$scheme" 1 1 ms max \
            $((rtt + 30))
        row "later click to first frame, $scheme" "far_later_$scheme" 1 1 ms max $((rtt + 30))
        row "click after the server closed, to first frame, $scheme" "far_reopened_$scheme" 1 1 \
            ms max $((rtt + 30))
    done
    echo
    echo "For information, no target:"
    for scheme in "${far_schemes[@]}"; do
        row "36 KB GIF (BigLaugh), click to first frame, $scheme" "far_streamed_first_$scheme" \
            1 1 ms - -
        row "36 KB GIF (BigLaugh), click to last byte delivered, $scheme" \
            "far_streamed_last_$scheme" 1 1 ms - -
        row "36 KB GIF, slow start, click to first frame, $scheme" "far_slow_first_$scheme" 1 1 \
            ms - -
        row "36 KB GIF, slow start, click to last byte delivered, $scheme" \
            "far_slow_last_$scheme" 1 1 ms - -
        row "connections velquin opened in a run, $scheme" "far_connections_$scheme" 1 0 count - -
        row "kept connections the server closed in a run, $scheme" "far_closed_$scheme" 1 0 \
            count - -
        row "a plain client's GET, new connection, $scheme" "far_plain_new_$scheme" 1 1 ms - -
        row "a plain client's GET, kept connection, $scheme" "far_plain_kept_$scheme" 1 1 ms - -
        row "start-up to first painted frame, far $scheme folder" startup 1 0 ms - - \
            "velquin-$scheme"
    done
    if [ -s "$notes" ]; then
        echo
        echo "Notes:"
        sed 's/^/  - /' "$notes"
    fi
}
