#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""A web server for the benchmark's far-network rows: serves a folder on a loopback port over
HTTP/1.1, keeping connections open between requests as a forum's server does, in plain text or
over TLS. Prints "listening PORT" once it takes connections; logs each request to stderr.
"""

import argparse
import functools
import http.server
import ssl
import sys
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body go out as they are written, not after a delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, format, *args):  # pylint: disable=redefined-builtin
        sys.stderr.write(f"{time.time():.6f} {format % args}\n")


class Server(http.server.ThreadingHTTPServer):
    tls = None

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so one slow client holds up no
        # other.
        if not self.tls:
            super().finish_request(request, client_address)
            return
        try:
            request = self.tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            super().finish_request(request, client_address)
        finally:
            self.shutdown_request(request)

    def handle_error(self, request, client_address):
        # A client going away mid-response is ordinary here.
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--directory", required=True)
    parser.add_argument("--cert", help="PEM certificate chain: serve over TLS")
    parser.add_argument("--key", help="PEM private key of the certificate")
    arguments = parser.parse_args()

    handler = functools.partial(Handler, directory=arguments.directory)
    server = Server(("127.0.0.1", arguments.port), handler)
    server.daemon_threads = True
    if arguments.cert:
        server.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.tls.load_cert_chain(arguments.cert, arguments.key)
    print(f"listening {arguments.port}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
