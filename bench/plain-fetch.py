#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The floor of the far-network rows: times GETs of one address by a plain client, the first
on a new connection (connect, TLS handshake, request), then one more on the same connection.
Prints the two times in milliseconds; trusts the authorities the system's OpenSSL trusts.
"""

import argparse
import http.client
import ssl
import sys
import time
import urllib.parse


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("address")
    arguments = parser.parse_args()
    url = urllib.parse.urlsplit(arguments.address)
    if url.scheme == "https":
        connection = http.client.HTTPSConnection(url.hostname, url.port, timeout=10,
                                                 context=ssl.create_default_context())
    else:
        connection = http.client.HTTPConnection(url.hostname, url.port, timeout=10)
    times = []
    for _ in range(2):
        start = time.monotonic()
        connection.request("GET", url.path)
        response = connection.getresponse()
        body = response.read()
        times.append((time.monotonic() - start) * 1000.0)
        if response.status != 200 or not body:
            print(f"plain-fetch: {arguments.address}: status {response.status}", file=sys.stderr)
            return 1
    connection.close()
    print(" ".join(f"{value:.1f}" for value in times))
    return 0


if __name__ == "__main__":
    sys.exit(main())
