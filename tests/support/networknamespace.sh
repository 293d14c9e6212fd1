#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs a test in network and mount namespaces of its own: its loopback interface also holds a
# public address (203.0.113.7) and a private one (10.77.0.1), and its /etc/hosts is a file of its
# own, named in VELQUIN_TEST_HOSTS, that the test may rewrite to move a name between them.
# Exits with 77 where the system gives no such namespace.
unshare -rnm true 2>/dev/null || exit 77
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '# velquin test hosts\n127.0.0.1 localhost\n::1 localhost\n' >"$hosts"
unshare -rnm sh -c 'ip link set lo up && ip addr add 203.0.113.7/32 dev lo \
    && ip addr add 10.77.0.1/32 dev lo && mount --bind "$0" /etc/hosts \
    && VELQUIN_TEST_HOSTS="$0" exec "$@"' "$hosts" "$@"
